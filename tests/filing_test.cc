// Filing of queued archives by the built station: camera archives (GNU tar in its ustar, pax
// and GNU forms) and acoustic archives (Info-ZIP zip and Python's zipfile, stored and
// deflated), the queue scanner's rules, the file cleaner, and an archive sent over the UDP
// upload protocol and filed. Each test fills a site, ages its files by setting modification
// times, starts one station and waits for its first pass.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/tmpfs.h"
#include "tests/filing_site.h"

namespace revevaz_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Old enough for the scanner, whose age rule is 60 s.
constexpr seconds kOld{120};
// The first pass runs 30 s after the start; allow a slow machine plenty beyond that.
constexpr std::chrono::milliseconds kPassPatience{120000};

// What became of one queued file.
struct Outcome {
  std::string stored;   // path below the storage directory; "" when the archive fails
  std::string content;  // of the stored file
  std::string error;    // the failure text (or its beginning, with `prefix`) when it fails
  bool prefix = false;
};

Outcome Stored(std::string path, std::string content) { return {path, content, "", false}; }
Outcome Failed(std::string error, bool prefix = false) { return {"", "", error, prefix}; }

// Media bytes with zero and high bytes, different per archive.
std::string Media(const std::string& tag) {
  std::string m = "media of " + tag + ":";
  for (int i = 0; i < 700; ++i) m += static_cast<char>((i * 31 + tag.size()) & 0xff);
  return m;
}

std::string Url(const std::string& md5, const std::string& leapid, const std::string& shoot,
                const std::string& type) {
  return "md5=" + md5 + "&leapid=" + leapid + "&x_shootTime=" + shoot + "&data_type=" + type;
}

// A "/url" text of exactly `size` bytes: the query with a padding pair appended.
std::string Padded(const std::string& query, std::size_t size) {
  const std::string pad = "&pad=";
  return query + pad + std::string(size - query.size() - pad.size(), 'p');
}

std::string Manifest(const std::string& code, const std::string& date, const std::string& time,
                     const std::string& extra = "") {
  return "device_type=acoustic\nfile_type=audio\ncameraCode=" + code + "\ndate=" + date +
         "\ntime=" + time + "\n" + extra;
}

std::set<std::string> Leftovers(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Temporary files of the station ("revevaz-temp-*") anywhere below dir.
std::vector<std::string> TempFilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& f : FilesUnder(dir)) {
    if (fs::path(f).filename().string().starts_with("revevaz-temp-")) out.push_back(f);
  }
  return out;
}

// The queue file a per-file log message names, or "" for other messages.
std::string QueueFileOf(const std::string& msg, const std::string& queue) {
  for (const char* p : {"procCameraFile(", "procAcousticFile("}) {
    if (msg.starts_with(p)) return msg.substr(strlen(p), msg.find("): ") - strlen(p));
  }
  for (const char* p : {"处理相机文件: ", "处理声学文件: "}) {
    if (msg.starts_with(std::string(p) + queue + "/")) {
      const std::string rest = msg.substr(strlen(p) + queue.size() + 1);
      return rest.substr(0, rest.find(" -> "));
    }
  }
  const std::string removed = "procFile: removed unsupported file '";
  if (msg.starts_with(removed)) return msg.substr(removed.size(), msg.size() - removed.size() - 1);
  return "";
}

class FilingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site_.ok());
    systmp_ = site_.root() + "/systmp";
    fs::create_directories(systmp_);
  }
  // An orderly shutdown, so the station's pipeline children end with it even when a check failed.
  void TearDown() override {
    if (station_ != nullptr) station_->Stop();
    if (!shm_.empty()) fs::remove_all(shm_);
  }

  // Adds a queued file and what must become of it; `make` writes it into the queue.
  void Add(const std::string& name, const std::function<std::string()>& make, Outcome want) {
    const std::string path = make();
    ASSERT_FALSE(path.empty()) << "could not make " << name;
    FilingSite::Age(path, kOld);
    archives_[name] = ReadFile(path);
    want_[name] = std::move(want);
  }

  // Starts the station, runs `started` (when given), and waits until its queue holds only `stay`.
  void RunPass(const std::string& tz, const std::set<std::string>& stay, bool debug = true,
               const std::function<void()>& started = nullptr) {
    station_ = site_.Start(tz, systmp_, debug);
    if (started) {
      ASSERT_NO_FATAL_FAILURE(started());
    }
    const bool drained = WaitUntil([&] { return Leftovers(site_.queue()) == stay; }, kPassPatience);
    ASSERT_TRUE(drained) << "queue still holds "
                         << ::testing::PrintToString(Leftovers(site_.queue())) << "\n"
                         << station_->Stderr();
  }

  // Every queued file ended as its case says, and nothing else appeared in the storage tree.
  void CheckOutcomes(const std::set<std::string>& also_expected) {
    const std::vector<std::string> log = site_.LogMessages();
    std::set<std::string> expected = also_expected;
    for (const auto& [name, want] : want_) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(fs::exists(site_.queue() + "/" + name));
      if (!want.stored.empty()) {
        expected.insert(site_.store() + "/" + want.stored);
        EXPECT_EQ(ReadFile(site_.store() + "/" + want.stored), want.content);
        continue;
      }
      if (want.error.empty()) continue;  // an unsupported file: only deleted
      expected.insert(site_.error() + "/" + name);
      EXPECT_EQ(ReadFile(site_.error() + "/" + name), archives_[name]) << "set aside unchanged";
      const std::string who = name.ends_with(".tar") || name.ends_with(".TAR")
                                  ? "procCameraFile("
                                  : "procAcousticFile(";
      const std::string head = who + name + "): " + want.error;
      const bool logged = std::any_of(log.begin(), log.end(), [&](const std::string& m) {
        return want.prefix ? m.starts_with(head) : m == head;
      });
      EXPECT_TRUE(logged) << "no log entry " << head << "\nlog:\n" << ::testing::PrintToString(log);
    }
    std::vector<std::string> files = FilesUnder(site_.store());
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), expected);
    EXPECT_EQ(TempFilesUnder(systmp_), std::vector<std::string>());
  }

  FilingSite site_;
  std::string systmp_;
  std::map<std::string, std::string> archives_;  // queued bytes by name
  std::map<std::string, Outcome> want_;
  std::unique_ptr<ChildProcess> station_;
  std::string shm_;  // a temporary folder on a second file system, when the test made one
};

TEST_F(FilingTest, CameraArchivesAndQueueRules) {
  const std::string m1 = Media("one"), m2 = Media("two"), m3 = Media("three");
  const std::string h1 = site_.Md5(m1), h2 = site_.Md5(m2), h3 = site_.Md5(m3);
  const std::string deep(120, 'd');  // beyond the 100 bytes of a plain tar name
  std::string upper_h1 = h1;
  std::transform(upper_h1.begin(), upper_h1.end(), upper_h1.begin(), ::toupper);
  auto tar = [&](const std::string& name, const std::string& format, std::vector<Entry> e,
                 bool gzip = false) {
    return [=, this] { return site_.Tar(name, format, e, gzip); };
  };
  struct Case {
    std::string name;
    std::function<std::string()> make;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"c01.tar", tar("c01.tar", "ustar", {{"x/origin", m1}, {"x/url", Url(h1, "cam1", "0", "video")}}),
       Stored("cam1/20000101_000000.mp4", m1)},
      {"c02.tar",
       tar("c02.tar", "pax", {{deep + "/url", Url(h1, "cam2", "86400", "thumbnail")}, {deep + "/origin", m1}}),
       Stored("cam2/20000102_000000.jpg", m1)},
      {"c03.tar", tar("c03.tar", "gnu", {{deep + "/" + deep + "/origin", m2}, {deep + "/url", Url(h2, "cam3", "-1", "video")}}),
       Stored("cam3/19991231_235959.mp4", m2)},
      {"c04.tar", tar("c04.tar", "ustar", {{deep + "/origin", m1}, {deep + "/url", Url(upper_h1, "cam4", "0", "video")}}),
       Stored("cam4/20000101_000000.mp4", m1)},
      // Two "/url" entries: the second's values count.
      {"c05.tar",
       tar("c05.tar", "ustar", {{"a/url", Url(h2, "wrong", "86400", "thumbnail")}, {"o/origin", m1}, {"b/url", Url(h1, "cam5", "0", "video")}}),
       Stored("cam5/20000101_000000.mp4", m1)},
      {"c06.tar",
       tar("c06.tar", "ustar", {{"a/url", Url(h1, "cam6", "0", "video")}, {"o/origin", m1}, {"b/url", "leapid=cam6&x_shootTime=0&data_type=video"}}),
       Failed("MD5 mismatch: expect '' got '" + h1 + "'")},
      // md5 given twice in one text: the first counts.
      {"c07.tar", tar("c07.tar", "ustar", {{"o/origin", m1}, {"o/url", "md5=" + h1 + "&" + Url(h2, "cam7", "0", "video")}}),
       Stored("cam7/20000101_000000.mp4", m1)},
      {"c08.tar", tar("c08.tar", "ustar", {{"o/origin", m1}, {"o/url", Url("+" + h1, "cam8", "0", "video")}}),
       Failed("MD5 mismatch: expect ' " + h1 + "' got '" + h1 + "'")},
      {"c09.tar", tar("c09.tar", "ustar", {{"o/origin", m1}, {"o/url", Url(h1, "cam9", "0", "Video")}}),
       Failed("unknown data_type")},
      {"c10.tar", tar("c10.tar", "ustar", {{"o/origin", m1}, {"o/url", "md5=" + h1 + "&leapid=cam10&data_type=video"}}),
       Failed("strconv.ParseInt: parsing \"\": invalid syntax")},
      {"c11.tar", tar("c11.tar", "ustar", {}), Failed("rename ", true)},
      {"c12.tar", tar("c12.tar", "ustar", {{"o/origin", m1}, {"o/url", Url(h1, "cam12", "0", "video")}}, true),
       Failed("tar: ", true)},
      // Identifiers that would name another folder than one below the storage directory.
      {"c13.tar", tar("c13.tar", "ustar", {{"o/origin", m1}, {"o/url", Url(h1, "%2E%2E%2Fescape", "0", "video")}}),
       Failed("leapid \"../escape\" does not name a folder")},
      {"c14.tar", tar("c14.tar", "ustar", {{"o/origin", m1}, {"o/url", Url(h1, "..", "0", "video")}}),
       Failed("leapid \"..\" does not name a folder")},
      // No leapid: the storage directory itself.
      {"c15.tar", tar("c15.tar", "ustar", {{"o/origin", m3}, {"o/url", Url(h3, "", "0", "thumbnail")}}),
       Stored("20000101_000000.jpg", m3)},
      // Same camera, time and type: the later archive's file replaces the earlier one's.
      {"c16.tar", tar("c16.tar", "ustar", {{"o/origin", m1}, {"o/url", Url(h1, "cam16", "7", "video")}}), Outcome{}},
      {"c17.tar", tar("c17.tar", "ustar", {{"o/origin", m2}, {"o/url", Url(h2, "cam16", "7", "video")}}),
       Stored("cam16/20000101_000007.mp4", m2)},
      // Two origins: the last one is stored and the first one's copy does not stay behind.
      {"c18.tar", tar("c18.tar", "pax", {{"a/origin", m1}, {"b/origin", m2}, {"u/url", Url(h2, "cam18", "0", "video")}}),
       Stored("cam18/20000101_000000.mp4", m2)},
      {"c19.tar", tar("c19.tar", "ustar", {{"o/origin", m1}, {"o/url", "md5=" + h1 + ";leapid=x"}}),
       Failed("invalid semicolon separator in query")},
      {"C20.TAR", tar("C20.TAR", "ustar", {{"o/origin", m3}, {"o/url", Url(h3, "cam20", "0", "video")}}),
       Stored("cam20/20000101_000000.mp4", m3)},
      // Fails while the error directory already holds a file of its name: replaced.
      {"c21.tar", tar("c21.tar", "ustar", {{"o/origin", m1}, {"o/url", Url(h2, "cam21", "0", "video")}}),
       Failed("MD5 mismatch: expect '" + h2 + "' got '" + h1 + "'")},
      // The station's own folders in storage are no camera folders.
      {"c24.tar", tar("c24.tar", "ustar", {{"o/origin", m1}, {"o/url", Url(h1, "queue", "0", "video")}}),
       Failed("leapid \"queue\" names a folder the station keeps")},
      {"c25.tar", tar("c25.tar", "ustar", {{"o/origin", m1}, {"o/url", Url(h1, "error", "0", "video")}}),
       Failed("leapid \"error\" names a folder the station keeps")},
      // The "/url" text is read up to 64 KiB: at the limit it is filed, one byte more fails.
      {"c26.tar", tar("c26.tar", "pax", {{"o/origin", m2}, {"o/url", Padded(Url(h2, "cam26", "0", "video"), 65536)}}),
       Stored("cam26/20000101_000000.mp4", m2)},
      {"c27.tar", tar("c27.tar", "pax", {{"o/origin", m2}, {"o/url", Padded(Url(h2, "cam27", "0", "video"), 65537)}}),
       Failed("url entry larger than 65536 bytes")},
      // Names in pax records are UTF-8, whatever the station's locale.
      {"c28.tar", tar("c28.tar", "pax", {{"摄像头/url", Url(h3, "cam28", "0", "video")}, {"摄像头/origin", m3}}),
       Stored("cam28/20000101_000000.mp4", m3)},
      // Unsupported names are deleted.
      {"c.tar.tmp", [this] { WriteFile(site_.queue() + "/c.tar.tmp", "x"); return site_.queue() + "/c.tar.tmp"; }, Outcome{}},
      {"d.tar.err", [this] { WriteFile(site_.queue() + "/d.tar.err", "x"); return site_.queue() + "/d.tar.err"; }, Outcome{}},
      {"e", [this] { WriteFile(site_.queue() + "/e", "x"); return site_.queue() + "/e"; }, Outcome{}},
  };
  for (const Case& c : cases) Add(c.name, c.make, c.want);
  WriteFile(site_.error() + "/c21.tar", "an older failure");
  // A cut archive: the tar of c01 cut inside the data of its first entry.
  {
    std::string cut = archives_["c01.tar"].substr(0, 1024);
    WriteFile(site_.queue() + "/c22.tar", cut);
    FilingSite::Age(site_.queue() + "/c22.tar", kOld);
    archives_["c22.tar"] = cut;
    want_["c22.tar"] = Failed("tar: ", true);
  }
  // A damaged header after the two entries that count: the reading fails there, so the archive
  // is not filed.
  {
    const std::string path =
        site_.Tar("c23.tar", "ustar",
                  {{"o/origin", m1}, {"o/url", Url(h1, "cam23", "0", "video")}, {"z/other", "z"}});
    ASSERT_FALSE(path.empty());
    std::string bytes = ReadFile(path);
    const std::size_t header = bytes.find("z/other");
    ASSERT_EQ(header % 512, 0u);
    bytes[header + 148] ^= 1;  // its checksum
    WriteFile(path, bytes);
    FilingSite::Age(path, kOld);
    archives_["c23.tar"] = bytes;
    want_["c23.tar"] = Failed("tar: ", true);
  }
  // Damaged pax records of the "/url" entry, which the tar reader only warns about and would
  // skip: the archive fails with the reader's text instead of being filed from what is left.
  struct PaxDamage {
    std::string name;
    std::string record;  // the record's key and "="
    int at;              // the byte changed, from the key's start (-2: the length's last digit)
    char to;
    std::string error;
  };
  const PaxDamage damages[] = {
      {"c29.tar", "atime=", -2, 'x', "tar: Ignoring malformed pax extended attributes"},
      {"c30.tar", "atime=", 5, ' ', "tar: Invalid pax extended attributes"},
  };
  for (const PaxDamage& d : damages) {
    SCOPED_TRACE(d.name);
    const std::string path =
        site_.Tar(d.name, "pax", {{"o/url", Url(h1, "cam29", "0", "video")}, {"o/origin", m1}});
    ASSERT_FALSE(path.empty());
    std::string bytes = ReadFile(path);
    const std::size_t record = bytes.find(" " + d.record);  // the "/url" entry's, which comes first
    ASSERT_NE(record, std::string::npos);
    bytes[record + 1 + d.at] = d.to;
    WriteFile(path, bytes);
    FilingSite::Age(path, kOld);
    archives_[d.name] = bytes;
    want_[d.name] = Failed(d.error);
  }
  // Pax names, user names and group names that are not UTF-8 are no damage: the archive is
  // filed, its entries known by their bytes. The record's value gets bytes that no UTF-8 text
  // holds, in place, so the record keeps its length.
  struct OddName {
    std::string name;
    std::string record;  // the record's key and "=", of the first entry and then the second
    std::vector<std::string> options;
  };
  const std::string odd = deep + "o";  // long enough for a "path" record
  const OddName odd_names[] = {
      {"c31.tar", "path=", {}},
      {"c32.tar", "uname=", {"--pax-option=uname:=stationowner"}},
      {"c33.tar", "gname=", {"--pax-option=gname:=stationgroup"}},
  };
  for (const OddName& o : odd_names) {
    SCOPED_TRACE(o.name);
    const std::string leapid = "cam" + o.name.substr(1, 2);
    const std::string path = site_.Tar(
        o.name, "pax", {{odd + "/url", Url(h3, leapid, "0", "video")}, {odd + "/origin", m3}},
        false, false, o.options);
    ASSERT_FALSE(path.empty());
    std::string bytes = ReadFile(path);
    int changed = 0;
    for (std::size_t at = bytes.find(" " + o.record); at != std::string::npos;
         at = bytes.find(" " + o.record, at + 1)) {
      bytes[at + 1 + o.record.size() + 2] = '\xff';
      bytes[at + 1 + o.record.size() + 3] = '\xfe';
      ++changed;
    }
    ASSERT_EQ(changed, 2);
    WriteFile(path, bytes);
    FilingSite::Age(path, kOld);
    archives_[o.name] = bytes;
    want_[o.name] = Stored(leapid + "/20000101_000000.mp4", m3);
  }
  // Left alone: a sub-directory (and what it holds) and a file whose time lies in the future.
  fs::create_directories(site_.queue() + "/sub.tar");
  WriteFile(site_.queue() + "/sub.tar/inner.tar", "inner");
  FilingSite::Age(site_.queue() + "/sub.tar/inner.tar", kOld);
  FilingSite::Age(site_.queue() + "/sub.tar", kOld);
  WriteFile(site_.queue() + "/f.tar", "future");
  FilingSite::Age(site_.queue() + "/f.tar", -hours(1));
  // So far in the future that its time in nanoseconds would not fit 64 bits.
  WriteFile(site_.queue() + "/g.tar", "far future");
  ASSERT_EQ(site_.Run({"touch", "-d", "2400-01-01 00:00:00 UTC", site_.queue() + "/g.tar"}, ""), 0);

  ASSERT_NO_FATAL_FAILURE(RunPass("Asia/Shanghai", {"f.tar", "g.tar", "sub.tar"}));
  CheckOutcomes(
      {site_.queue() + "/f.tar", site_.queue() + "/g.tar", site_.queue() + "/sub.tar/inner.tar"});
  EXPECT_EQ(ReadFile(site_.queue() + "/sub.tar/inner.tar"), "inner");
  EXPECT_FALSE(fs::exists(site_.root() + "/site/escape"));
  EXPECT_FALSE(fs::exists(site_.store() + "/escape"));

  const std::vector<std::string> log = site_.LogMessages();
  for (const char* fn : {"c.tar.tmp", "d.tar.err", "e"}) {
    EXPECT_THAT(log, Contains(std::string("procFile: removed unsupported file '") + fn + "'"));
  }
  EXPECT_THAT(log, Contains("处理相机文件: " + site_.queue() + "/c01.tar -> " + site_.store() +
                            "/cam1/20000101_000000.mp4"));
  // One message per taken file, in ascending byte order of the names.
  std::vector<std::string> order;
  for (const std::string& m : log) {
    const std::string f = QueueFileOf(m, site_.queue());
    if (!f.empty() && (order.empty() || order.back() != f)) order.push_back(f);
  }
  std::vector<std::string> names;
  for (const auto& [name, want] : want_) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(order, names);
}

TEST_F(FilingTest, AcousticArchives) {
  const std::string wav = Media("sound"), wav2 = Media("other sound");
  const std::string good = Manifest("mic1", "02/09/2026", "9:05:07");
  auto zip = [&](const std::string& name, ZipTool tool, std::vector<Entry> e) {
    return [=, this] { return site_.Zip(name, tool, e); };
  };
  using enum ZipTool;
  struct Case {
    std::string name;
    std::function<std::string()> make;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"a01.zip", zip("a01.zip", kPythonStored, {{"MANIFEST", good}, {"sound.wav", wav}}),
       Stored("mic1/20260209_090507.wav", wav)},
      {"a02.zip",
       zip("a02.zip", kPythonDeflated,
           {{"rec/sound.wav", wav2}, {"MANIFEST", Manifest("mic2", "02/09/2026", "10:00:00.5")}}),
       Stored("mic2/20260209_100000.wav", wav2)},
      {"a03.zip",
       zip("a03.zip", kInfoZipStored,
           {{"MANIFEST", Manifest("mic3", "12/31/2025", "23:59:59")}, {"sound.WAV", wav}}),
       Stored("mic3/20251231_235959.wav", wav)},
      {"a04.zip",
       zip("a04.zip", kInfoZipDeflated,
           {{"sound.wav", wav2}, {"MANIFEST", Manifest("mic4", "02/29/2024", "0:00:00")}}),
       Stored("mic4/20240229_000000.wav", wav2)},
      {"a05.zip",
       zip("a05.zip", kInfoZipDeflated, {{"MANIFEST", good}, {"rec/", ""}, {"rec/sound.wav", wav}}),
       Failed("acoustic zip file must have exactly 2 files")},
      {"a06.zip", zip("a06.zip", kPythonStored, {{"rec/MANIFEST", good}, {"sound.wav", wav}}),
       Failed("invalid file: rec/MANIFEST")},
      {"a07.zip",
       zip("a07.zip", kPythonDeflated,
           {{"MANIFEST",
             "  device_type = acoustic \r\n\tfile_type=audio\ncameraCode =  mic7  "
             "\ncameraCode=bad=1\nno equals\ndate= 02/09/2026\ntime =9:05:07"},
            {"sound.wav", wav}}),
       Stored("mic7/20260209_090507.wav", wav)},
      {"a08.zip",
       zip("a08.zip", kPythonStored, {{"sound.wav", wav}, {"MANIFEST", good + "cameraCode=\n"}}),
       Failed("cameraCode is empty")},
      {"a09.zip",
       zip("a09.zip", kPythonStored,
           {{"sound.wav", wav},
            {"MANIFEST", "device_type=Acoustic\nfile_type=audio\ncameraCode=x\n"}}),
       Failed("device_type must be 'acoustic'")},
      {"a10.zip",
       zip("a10.zip", kPythonStored,
           {{"MANIFEST", "device_type=acoustic\nfile_type=video\n"}, {"sound.wav", wav}}),
       Failed("file_type must be 'audio'")},
      {"a11.zip",
       zip("a11.zip", kPythonStored,
           {{"sound.wav", wav}, {"MANIFEST", Manifest("mic", "02/30/2026", "10:00:00")}}),
       Failed("invalid date/time (", true)},
      {"a12.zip",
       zip("a12.zip", kPythonStored,
           {{"MANIFEST", Manifest("mic", "02/09/2026", "24:00:00")}, {"sound.wav", wav}}),
       Failed("invalid date/time (", true)},
      {"a13.zip",
       zip("a13.zip", kPythonStored,
           {{"MANIFEST", Manifest("mic", "2/9/2026", "10:00:00")}, {"sound.wav", wav}}),
       Failed("invalid date/time (", true)},
      {"a14.zip", zip("a14.zip", kPythonStored, {{"one.wav", wav}, {"two.wav", wav2}}),
       Failed("missing MANIFEST")},
      {"a15.zip",
       zip("a15.zip", kPythonStored,
           {{"MANIFEST", good}, {"MANIFEST", Manifest("mic15", "02/09/2026", "9:05:07")}}),
       Failed("rename ", true)},
      {"a16.zip",
       zip("a16.zip", kPythonStored,
           {{"sound.wav", wav}, {"MANIFEST", Manifest("..", "02/09/2026", "9:05:07")}}),
       Failed("cameraCode \"..\" does not name a folder")},
      {"a17.zip",
       zip("a17.zip", kPythonStored,
           {{"MANIFEST", Manifest("a/b", "02/09/2026", "9:05:07")}, {"sound.wav", wav}}),
       Failed("cameraCode \"a/b\" does not name a folder")},
      {"a18.zip",
       [this] {
         WriteFile(site_.queue() + "/a18.zip", "not a zip archive at all");
         return site_.queue() + "/a18.zip";
       },
       Failed("zip: ", true)},
      {"B19.Zip",
       zip("B19.Zip", kPythonStored,
           {{"MANIFEST", Manifest("mic19", "01/01/2026", "00:00:00")}, {"s.wav", wav}}),
       Stored("mic19/20260101_000000.wav", wav)},
      {"a20.zip", zip("a20.zip", kPythonStored, {{"MANIFEST", good}, {"sound.mp3", wav}}),
       Failed("invalid file: sound.mp3")},
      {"a22.zip",
       zip("a22.zip", kPythonStored,
           {{"sound.wav", wav}, {"MANIFEST", Manifest("queue", "02/09/2026", "9:05:07")}}),
       Failed("cameraCode \"queue\" names a folder the station keeps")},
      {"a23.zip",
       zip("a23.zip", kInfoZipDeflated,
           {{"MANIFEST", Manifest("error", "02/09/2026", "9:05:07")}, {"sound.wav", wav}}),
       Failed("cameraCode \"error\" names a folder the station keeps")},
  };
  for (const Case& c : cases) Add(c.name, c.make, c.want);
  // Debug entries are off in this run: a filed camera archive's entry is a debug one, a filed
  // acoustic archive's and a removed file's are information entries.
  const std::string clip = Media("clip");
  Add(
      "a00.tar",
      [&] {
        return site_.Tar(
            "a00.tar", "ustar",
            {{"o/origin", clip}, {"o/url", Url(site_.Md5(clip), "cam0", "0", "video")}});
      },
      Stored("cam0/20000101_000000.mp4", clip));
  Add(
      "a99.txt",
      [this] {
        WriteFile(site_.queue() + "/a99.txt", "x");
        return site_.queue() + "/a99.txt";
      },
      Outcome{});
  // A stored recording whose bytes were changed after the archive was made: its CRC-32 fails
  // once it has been read to the end.
  ASSERT_FALSE(
      site_.Zip("a21.zip", kPythonStored, {{"sound.wav", wav}, {"MANIFEST", good}}).empty());
  {
    std::string bytes = ReadFile(site_.queue() + "/a21.zip");
    const std::size_t at = bytes.find(wav.substr(0, 20));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 5] ^= 0x5a;
    WriteFile(site_.queue() + "/a21.zip", bytes);
    FilingSite::Age(site_.queue() + "/a21.zip", kOld);
    archives_["a21.zip"] = bytes;
    want_["a21.zip"] = Failed("zip: ", true);
  }

  ASSERT_NO_FATAL_FAILURE(RunPass("Asia/Shanghai", {}, /*debug=*/false));
  CheckOutcomes({});
  const std::vector<std::string> log = site_.LogMessages();
  EXPECT_THAT(log, Contains("处理声学文件: " + site_.queue() + "/a01.zip -> " + site_.store() +
                            "/mic1/20260209_090507.wav"));
  EXPECT_THAT(log, Contains("procFile: removed unsupported file 'a99.txt'"));
  EXPECT_THAT(log, Not(Contains(::testing::StartsWith("处理相机文件: "))));
  struct stat st {};
  ASSERT_EQ(stat((site_.store() + "/mic1/20260209_090507.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A "/url" entry far beyond its limit fails without being read into memory: one of 100 MB
// stored whole, and a sparse one of 512 MiB in an archive of a few KiB, whose hole would expand
// when read, since data follows it. So does a MANIFEST of 1 GiB in distinct lines, each one
// within the line limit, deflated into an acoustic archive of about a megabyte. Checked on the
// station's own peak resident size, against its peak once the first pass has failed a small
// archive in the same way: the call-trace report of a failure maps the program's debug
// information, whose pages count as resident too.
// Logins to a rozize stand-in succeed, so no report of theirs runs beside one of filing.
TEST_F(FilingTest, OversizedEntriesStayOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory resident (each call-trace report of the "
                  "station adds megabytes); this test runs in the Release tree";
#else
  constexpr std::int64_t kMarginKiB = 10'000'000 / 1024;  // 10 MB
  const std::string m = Media("big url");
  const std::string url = Url(site_.Md5(m), "cam", "0", "video");
  const std::string small =
      site_.Tar("m0.tar", "ustar", {{"o/origin", m}, {"o/url", Padded(url, 65537)}});
  const std::string whole =
      site_.Tar("m1.tar", "ustar", {{"o/origin", m}, {"o/url", "", 100'000'000}});
  const std::string sparse = site_.Tar(
      "m2.tar", "pax", {{"o/origin", m}, {"o/url", url, std::int64_t{512} << 20}}, false, true);
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(whole.empty());
  ASSERT_FALSE(sparse.empty());
  EXPECT_GT(fs::file_size(whole), 100'000'000u);
  EXPECT_LT(fs::file_size(sparse), 64u << 10) << "tar did not keep the hole";
  // The manifest's lines are written as they are made, never held whole.
  const std::string manifest_zip = site_.queue() + "/m3.zip";
  ASSERT_EQ(site_.Run({"python3", "-c",
                       "import sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, "
                       "compresslevel=1) as z:\n"
                       "  with z.open('MANIFEST', 'w') as f:\n"
                       "    f.write(b'device_type=acoustic\\nfile_type=audio\\ncameraCode=mic\\n'\n"
                       "            b'date=02/09/2026\\ntime=9:05:07\\n')\n"
                       "    line = b'v' * 59990 + b'\\n'\n"
                       "    for i in range((1 << 30) // 60000 + 1):\n"
                       "      f.write(b'k%08d=' % i + line)\n"
                       "  z.writestr('sound.wav', b'sound')\n",
                       manifest_zip},
                      ""),
            0);
  EXPECT_LT(fs::file_size(manifest_zip), 16u << 20);
  const std::map<std::string, std::uintmax_t> sizes = {{"m1.tar", fs::file_size(whole)},
                                                       {"m2.tar", fs::file_size(sparse)},
                                                       {"m3.zip", fs::file_size(manifest_zip)}};
  FilingSite::Age(small, kOld);
  // Dated in the future, the large ones wait until they are aged.
  for (const auto& [name, size] : sizes) FilingSite::Age(site_.queue() + "/" + name, -hours(1));
  // Whether an archive was refused and the refusal reported: the trap's report comes last,
  // after the archive has been set aside.
  auto reported = [&](const std::string& name) {
    const bool acoustic = name.ends_with(".zip");
    const std::string refusal =
        acoustic ? "MANIFEST larger than 65536 bytes" : "url entry larger than 65536 bytes";
    const std::vector<std::string> log = site_.LogMessages();
    const auto entry =
        std::find(log.begin(), log.end(),
                  (acoustic ? "procAcousticFile(" : "procCameraFile(") + name + "): " + refusal);
    return entry != log.end() && std::find(entry, log.end(), refusal) != log.end();
  };

  RozizeStandIn rozize(site_.root(), FreePort(), "filing", "secret");
  ASSERT_TRUE(rozize.started()) << rozize.Output();
  station_ = site_.Start("UTC", systmp_, true, rozize.settings_path());
  ASSERT_TRUE(WaitUntil([&] { return reported("m0.tar"); }, kPassPatience))
      << ::testing::PrintToString(site_.LogMessages()) << station_->Stderr();
  ASSERT_EQ(Leftovers(site_.queue()), (std::set<std::string>{"m1.tar", "m2.tar", "m3.zip"}));
  const std::int64_t idle = StatusKiB(station_->pid(), "VmHWM");
  ASSERT_GT(idle, 0);
  for (const auto& [name, size] : sizes) FilingSite::Age(site_.queue() + "/" + name, kOld);
  ASSERT_TRUE(WaitUntil(
      [&] { return reported("m1.tar") && reported("m2.tar") && reported("m3.zip"); },
      kPassPatience))
      << ::testing::PrintToString(site_.LogMessages()) << station_->Stderr();
  const std::int64_t peak = StatusKiB(station_->pid(), "VmHWM");
  EXPECT_LE(peak - idle, kMarginKiB) << "idle " << idle << " KiB, peak " << peak << " KiB";

  for (const auto& [name, size] : sizes) {
    EXPECT_EQ(fs::file_size(site_.error() + "/" + name), size) << name << " set aside";
  }
  // Nothing filed and no temporary file left: the three archives are all there is.
  const std::vector<std::string> files = FilesUnder(site_.store());
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
            (std::set<std::string>{site_.error() + "/m0.tar", site_.error() + "/m1.tar",
                                   site_.error() + "/m2.tar", site_.error() + "/m3.zip"}));
  EXPECT_THAT(site_.LogMessages(), Not(Contains(::testing::StartsWith("Post "))));
#endif
}

// A second file system for the system temporary directory, when the machine has one: the
// recording must then be copied into its camera folder instead of renamed.
std::string OtherFileSystemDir(const std::string& beside) {
  struct stat a {
  }, b{};
  if (stat("/dev/shm", &a) != 0 || stat(beside.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    return "";
  }
  std::string tmpl = "/dev/shm/revevaz-filing.XXXXXX";
  return mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
}

// Sends `file` to the running station as `name` with the upload tool, then sets the queued
// file's time back so that the scanner's next pass takes it.
void UploadAndAge(FilingSite& site, ChildProcess& station, const std::string& file,
                  const std::string& name) {
  ASSERT_TRUE(WaitUntil([&] {
    return station.Stdout().find("Starting UDP file server") != std::string::npos;
  })) << station.Stderr();
  const std::string out = site.root() + "/upload";
  ChildProcess tool({{UploadToolPath(), "127.0.0.1", std::to_string(site.port()), file, name},
                     site.root(),
                     out + ".out",
                     out + ".err",
                     {}});
  ASSERT_EQ(tool.WaitFor(kPatience), 0) << tool.Stderr();
  ASSERT_TRUE(fs::exists(site.queue() + "/" + name)) << "the upload is not queued";
  FilingSite::Age(site.queue() + "/" + name, kOld);
}

TEST_F(FilingTest, UtcZoneUploadOtherTempFileSystemAndCleaner) {
  shm_ = OtherFileSystemDir(site_.root());
  if (!shm_.empty()) systmp_ = shm_;
  const std::string m = Media("utc"), wav = Media("utc sound");
  const std::string h = site_.Md5(m);
  Add(
      "z1.tar",
      [&] {
        return site_.Tar("z1.tar", "ustar",
                         {{"o/origin", m}, {"o/url", Url(h, "cam", "0", "video")}});
      },
      Stored("cam/19991231_160000.mp4", m));
  Add(
      "z2.zip",
      [&] {
        return site_.Zip("z2.zip", ZipTool::kPythonDeflated,
                         {{"MANIFEST", Manifest("mic", "02/09/2026", "9:05:07")}, {"a.wav", wav}});
      },
      Stored("mic/20260209_090507.wav", wav));
  // The copy from the other file system fails (the stored file's name is taken by a folder): one
  // failure, so the finisher's entry and then the trap's report, nothing before them.
  Add(
      "z3.zip",
      [&] {
        fs::create_directories(site_.store() + "/mic3/20260209_090507.wav");
        return site_.Zip("z3.zip", ZipTool::kPythonStored,
                         {{"MANIFEST", Manifest("mic3", "02/09/2026", "9:05:07")}, {"a.wav", wav}});
      },
      Failed("rename ", true));
  struct Part {
    std::string name;
    hours age;
    bool removed;
  };
  const Part parts[] = {
      {"u1.part_0", hours(25), true},  {"u1.part_1.tmp", hours(25), true},
      {"u2.part_0", hours(23), false}, {"notes.txt", hours(25), false},
      {"u3.part", hours(25), false},   {"u4.part_12", -hours(1), false},
  };
  for (const Part& p : parts) {
    WriteFile(site_.upl() + "/" + p.name, "part");
    FilingSite::Age(site_.upl() + "/" + p.name, p.age);
  }

  // An archive that arrives over the upload protocol while the station runs.
  const std::string sent = Media("sent");
  const std::string sent_name = "0123456789abcdef0123456789abcdef.tar";
  const std::string sent_file = site_.root() + "/sent.tar";
  {
    const std::string made = site_.Tar(
        sent_name, "pax",
        {{"clip/origin", sent}, {"clip/url", Url(site_.Md5(sent), "up", "3600", "video")}});
    ASSERT_FALSE(made.empty());
    fs::rename(made, sent_file);
    want_[sent_name] = Stored("up/19991231_170000.mp4", sent);
  }

  ASSERT_NO_FATAL_FAILURE(
      RunPass("UTC", {}, true, [&] { UploadAndAge(site_, *station_, sent_file, sent_name); }));
  CheckOutcomes({});
  {
    // The finisher's entry and the failure's text in the log, in order; the trap reports after
    // the archive has been set aside.
    const std::string head = "procAcousticFile(z3.zip): ";
    std::vector<std::string> reports;
    WaitUntil([&] {
      const std::vector<std::string> log = site_.LogMessages();
      const auto entry = std::find_if(log.begin(), log.end(),
                                      [&](const std::string& m) { return m.starts_with(head); });
      if (entry == log.end()) return false;
      const std::string err = entry->substr(head.size());
      reports.clear();
      std::copy_if(log.begin(), log.end(), std::back_inserter(reports),
                   [&](const std::string& m) { return m == *entry || m == err; });
      return reports.size() >= 2;
    });
    ASSERT_EQ(reports.size(), 2u) << ::testing::PrintToString(reports);
    EXPECT_EQ(reports[0], head + reports[1]);
  }
  const std::string summary = "cleaned 2 expired file parts in " + site_.upl();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::vector<std::string> log = site_.LogMessages();
        return std::find(log.begin(), log.end(), summary) != log.end();
      },
      kPassPatience))
      << ::testing::PrintToString(site_.LogMessages());
  for (const Part& p : parts) {
    EXPECT_EQ(fs::exists(site_.upl() + "/" + p.name), !p.removed) << p.name;
  }
  std::vector<std::string> cleaner;
  for (const std::string& msg : site_.LogMessages()) {
    if (msg.starts_with("File cleaner") || msg.starts_with("cleaned ")) cleaner.push_back(msg);
  }
  ASSERT_EQ(cleaner.size(), 4u) << ::testing::PrintToString(cleaner);
  EXPECT_EQ(cleaner[0], "File cleaner started (cleanup interval: 24h)");
  EXPECT_THAT(cleaner[1], ::testing::StartsWith("cleaned 'u1.part_0' (age: 25.0"));
  EXPECT_THAT(cleaner[2], ::testing::StartsWith("cleaned 'u1.part_1.tmp' (age: 25.0"));
  EXPECT_EQ(cleaner[3], summary);
}

// A large recording, mostly a hole: quick to make and to keep, slow enough to file that the
// station can be stopped in the middle. The camera archive holds it as a sparse tar entry, the
// acoustic one deflated; both stay small.
struct BigRecording {
  std::string archive;  // path in the queue
  std::string stored;   // below the storage directory
  std::string md5;
};

BigRecording MakeBig(FilingSite& site, bool acoustic, std::int64_t size) {
  const std::string dir = site.root() + (acoustic ? "/big-recording" : "/big-clip");
  BigRecording big;
  if (!acoustic) {
    site.Sparse(dir + "/clip/origin", "head of a large clip", size);
    big.md5 = site.Md5File(dir + "/clip/origin");
    WriteFile(dir + "/clip/url", Url(big.md5, "bigcam", "0", "video"));
    big.archive = site.queue() + "/big.tar";
    big.stored = "bigcam/20000101_000000.mp4";
    EXPECT_EQ(
        site.Run({"tar", "--format=pax", "--sparse", "-cf", big.archive, "clip/url", "clip/origin"},
                 dir),
        0);
  } else {
    site.Sparse(dir + "/rec.wav", "head of a long recording", size);
    big.md5 = site.Md5File(dir + "/rec.wav");
    WriteFile(dir + "/MANIFEST", Manifest("bigmic", "02/09/2026", "9:05:07"));
    big.archive = site.queue() + "/big.zip";
    big.stored = "bigmic/20260209_090507.wav";
    EXPECT_EQ(site.Run({"zip", "-q", "-X", "-1", big.archive, "MANIFEST", "rec.wav"}, dir), 0);
  }
  FilingSite::Age(big.archive, kOld);
  return big;
}

struct Crash {
  const char* name;
  bool acoustic;
  int sig;
  std::int64_t size;
};

void PrintTo(const Crash& c, std::ostream* os) { *os << c.name; }

class FilingCrashTest : public FilingTest, public ::testing::WithParamInterface<Crash> {};

// The station ends while a temporary file of filing grows (in the storage directory for a
// camera archive, in TMPDIR for an acoustic one). The next station removes it before its first
// pass and files the archive: the recording is stored once and whole, nothing else is left.
TEST_P(FilingCrashTest, RestartFilesTheRecordingOnceAndLeavesNoTemporaryFile) {
  const Crash& c = GetParam();
  const BigRecording big = MakeBig(site_, c.acoustic, c.size);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "could not make the archive";
  const std::string temps = c.acoustic ? systmp_ : site_.store();

  station_ = site_.Start("Asia/Shanghai", systmp_, true);
  std::uintmax_t seen = 0;
  const bool growing = WaitUntil(
      [&] {
        for (const std::string& f : TempFilesUnder(temps)) {
          std::error_code ec;
          const std::uintmax_t size = fs::file_size(f, ec);
          if (ec) continue;
          if (seen > 0 && size > seen) return true;
          seen = size;
        }
        return false;
      },
      kPassPatience);
  ASSERT_TRUE(growing) << "no temporary file grew\n" << station_->Stderr();
  station_->Signal(c.sig);
  ASSERT_TRUE(station_->WaitFor(kPatience).has_value());
  ASSERT_TRUE(fs::exists(big.archive) || fs::exists(site_.store() + "/" + big.stored));

  station_ = site_.Start("Asia/Shanghai", systmp_, true);
  const bool done = WaitUntil(
      [&] {
        return Leftovers(site_.queue()).empty() && TempFilesUnder(site_.store()).empty() &&
               TempFilesUnder(systmp_).empty();
      },
      kPassPatience);
  EXPECT_TRUE(done) << "queue: " << ::testing::PrintToString(Leftovers(site_.queue()))
                    << "\ntemporary files: "
                    << ::testing::PrintToString(TempFilesUnder(site_.store()))
                    << ::testing::PrintToString(TempFilesUnder(systmp_));
  const std::string stored = site_.store() + "/" + big.stored;
  const std::vector<std::string> files = FilesUnder(site_.store());
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), std::set<std::string>{stored});
  std::error_code ec;
  EXPECT_EQ(fs::file_size(stored, ec), static_cast<std::uintmax_t>(c.size));
  EXPECT_EQ(site_.Md5File(stored), big.md5);
}

INSTANTIATE_TEST_SUITE_P(MidFiling, FilingCrashTest,
                         ::testing::Values(Crash{"CameraKilled", false, SIGKILL, 400 << 20},
                                           Crash{"AcousticKilled", true, SIGKILL, 400 << 20},
                                           Crash{"CameraTerminated", false, SIGTERM, 600 << 20}),
                         [](const ::testing::TestParamInfo<Crash>& info) {
                           return std::string(info.param.name);
                         });

// Free bytes of the file system that holds dir (-1 when it cannot be told).
std::int64_t FreeBytes(const std::string& dir) {
  struct statvfs st {};
  if (statvfs(dir.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

class FilingDiskFullTest : public FilingTest {
 protected:
  // Mounts small file systems on the storage directory and TMPDIR; false (with the reason in
  // skip_) where mounting is not allowed.
  bool MountSmall(std::size_t bytes) { return Mount(bytes, bytes); }
  // The same with a size for each; 0 mounts a tmpfs without a limit, which reports no size.
  bool Mount(std::size_t store, std::size_t tmp) {
    store_fs_.emplace(site_.store(), store);
    if (!store_fs_->mounted()) return skip_ = store_fs_->error(), false;
    tmp_fs_.emplace(systmp_, tmp);
    if (!tmp_fs_->mounted()) return skip_ = tmp_fs_->error(), false;
    fs::create_directories(site_.queue());
    fs::create_directories(site_.error());
    return true;
  }
  // Mounts a tmpfs of its own on the queue, below the storage's.
  bool MountQueue(std::size_t bytes) {
    queue_fs_.emplace(site_.queue(), bytes);
    if (!queue_fs_->mounted()) return skip_ = queue_fs_->error(), false;
    return true;
  }

  // Notes the free space of both file systems now; Watch() then keeps the least seen since.
  void StartWatch() { low_ = {FreeBytes(site_.store()), FreeBytes(systmp_)}; }
  void Watch() {
    low_.first = std::min(low_.first, FreeBytes(site_.store()));
    low_.second = std::min(low_.second, FreeBytes(systmp_));
  }

  // How many log messages start with head.
  int Logged(const std::string& head) const {
    const std::vector<std::string> log = site_.LogMessages();
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& m) {
      return m.starts_with(head);
    }));
  }

  std::optional<platform::testing::TmpfsMount> store_fs_, tmp_fs_, queue_fs_;
  std::string skip_;
  std::pair<std::int64_t, std::int64_t> low_;  // least free bytes seen: storage, TMPDIR
};

// Room for a few small files (a camera folder, the log of a failure) but nothing of a recording.
constexpr std::int64_t kSlack = 256 << 10;

// A recording larger than the whole file system it would be written to (the storage directory
// for a camera archive, TMPDIR for an acoustic one) fails its archive at once, with the reason,
// and nothing of it is written.
TEST_F(FilingDiskFullTest, RecordingLargerThanItsFileSystemFailsWithoutWriting) {
  if (!MountSmall(32 << 20)) GTEST_SKIP() << skip_;
  const std::int64_t size = std::int64_t{256} << 20;
  const BigRecording clip = MakeBig(site_, false, size);
  const BigRecording rec = MakeBig(site_, true, size);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "could not make the archives";
  StartWatch();
  const std::pair<std::int64_t, std::int64_t> before = low_;

  station_ = site_.Start("Asia/Shanghai", systmp_, true);
  const bool failed = WaitUntil(
      [&] {
        Watch();
        return Leftovers(site_.error()) == std::set<std::string>{"big.tar", "big.zip"};
      },
      kPassPatience);
  ASSERT_TRUE(failed) << ::testing::PrintToString(site_.LogMessages());
  const std::string reason = "recording of 268435456 bytes is larger than the file system of ";
  EXPECT_EQ(Logged("procCameraFile(big.tar): " + reason + site_.store() + " (33554432 bytes)"), 1)
      << ::testing::PrintToString(site_.LogMessages());
  EXPECT_EQ(Logged("procAcousticFile(big.zip): " + reason + systmp_ + " (33554432 bytes)"), 1)
      << ::testing::PrintToString(site_.LogMessages());
  EXPECT_GE(low_.first, before.first - kSlack) << "the storage file system was written";
  EXPECT_GE(low_.second, before.second - kSlack) << "TMPDIR was written";
  EXPECT_EQ(Leftovers(site_.queue()), std::set<std::string>());
  EXPECT_EQ(TempFilesUnder(site_.store()), std::vector<std::string>());
  EXPECT_EQ(TempFilesUnder(systmp_), std::vector<std::string>());
}

// The storage directory and TMPDIR are small file systems with less room left than a recording
// needs: a camera archive and an acoustic one stay queued without a byte written, their wait is
// logged once however many passes find them waiting, and the first pass after space was freed
// files them.
TEST_F(FilingDiskFullTest, ArchivesWaitInTheQueueUntilThereIsRoom) {
  if (!MountSmall(16 << 20)) GTEST_SKIP() << skip_;
  // Both recordings must fit once the ballast is gone, the acoustic one twice over in storage
  // while it is copied there from TMPDIR.
  const std::int64_t size = 4 << 20;
  const BigRecording clip = MakeBig(site_, false, size);
  const BigRecording rec = MakeBig(site_, true, size);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "could not make the archives";
  // Full, and then half a recording freed: a write would fill it up again.
  for (const std::string& ballast : {site_.store() + "/ballast", systmp_ + "/ballast"}) {
    ASSERT_TRUE(platform::testing::FillFileSystem(ballast));
    fs::resize_file(ballast, fs::file_size(ballast) - size / 2);
  }
  StartWatch();
  const std::pair<std::int64_t, std::int64_t> before = low_;

  station_ = site_.Start("Asia/Shanghai", systmp_, true);
  const std::string waits = "procCameraFile(big.tar): no room for a recording of 4194304 bytes in " +
                            site_.store() + " (";
  const std::string waits_tmp =
      "procAcousticFile(big.zip): no room for a recording of 4194304 bytes in " + systmp_ + " (";
  ASSERT_TRUE(WaitUntil(
      [&] {
        Watch();
        return Logged(waits) > 0 && Logged(waits_tmp) > 0;
      },
      kPassPatience))
      << ::testing::PrintToString(site_.LogMessages());
  // A later file of the queue, taken after them on the next pass: once it is gone, that pass
  // found them waiting again.
  WriteFile(site_.queue() + "/zz.pass", "x");
  FilingSite::Age(site_.queue() + "/zz.pass", kOld);
  ASSERT_TRUE(WaitUntil(
      [&] {
        Watch();
        return !fs::exists(site_.queue() + "/zz.pass");
      },
      kPassPatience));
  EXPECT_EQ(Logged(waits), 1) << ::testing::PrintToString(site_.LogMessages());
  EXPECT_EQ(Logged(waits_tmp), 1) << ::testing::PrintToString(site_.LogMessages());
  EXPECT_GE(low_.first, before.first - kSlack) << "the storage file system was written";
  EXPECT_GE(low_.second, before.second - kSlack) << "TMPDIR was written";
  EXPECT_EQ(Leftovers(site_.queue()), (std::set<std::string>{"big.tar", "big.zip"}));
  EXPECT_EQ(Leftovers(site_.error()), std::set<std::string>());
  EXPECT_EQ(TempFilesUnder(site_.store()), std::vector<std::string>());
  EXPECT_EQ(TempFilesUnder(systmp_), std::vector<std::string>());

  fs::remove(site_.store() + "/ballast");
  fs::remove(systmp_ + "/ballast");
  ASSERT_TRUE(WaitUntil([&] { return Leftovers(site_.queue()).empty(); }, kPassPatience))
      << ::testing::PrintToString(site_.LogMessages());
  for (const BigRecording* r : {&clip, &rec}) {
    const std::string stored = site_.store() + "/" + r->stored;
    std::error_code ec;
    EXPECT_EQ(fs::file_size(stored, ec), static_cast<std::uintmax_t>(size)) << stored;
    EXPECT_EQ(site_.Md5File(stored), r->md5) << stored;
  }
  EXPECT_EQ(Leftovers(site_.error()), std::set<std::string>());
  EXPECT_EQ(TempFilesUnder(systmp_), std::vector<std::string>());
  station_->Stop();
  station_.reset();
}

// Bytes the process has handed to write calls of any kind so far ("wchar" of /proc/<pid>/io);
// -1 when it cannot be told.
std::int64_t BytesWritten(pid_t pid) {
  for (const std::string& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/io"))) {
    if (line.starts_with("wchar: ")) return std::stoll(line.substr(7));
  }
  return -1;
}

// Whether `msg` says that a recording of `size` bytes can never fit in `dir`, whose file system
// of `total` bytes never has more than `offers` free for it, with a need beyond that.
::testing::AssertionResult SaysNeverFits(const std::string& msg, std::int64_t size,
                                         const std::string& dir, std::int64_t total,
                                         std::int64_t offers) {
  const std::string head =
      "recording of " + std::to_string(size) + " bytes can never fit in " + dir + ": it needs ";
  const std::string tail = " bytes there, and its file system of " + std::to_string(total) +
                           " bytes never has more than " + std::to_string(offers) + " free for it";
  if (!msg.starts_with(head) || !msg.ends_with(tail) || msg.size() <= head.size() + tail.size()) {
    return ::testing::AssertionFailure() << "not \"" << head << "<n>" << tail << "\"";
  }
  const std::string needs = msg.substr(head.size(), msg.size() - head.size() - tail.size());
  if (needs.find_first_not_of("0123456789") != std::string::npos || std::stoll(needs) <= offers ||
      std::stoll(needs) < size) {
    return ::testing::AssertionFailure() << "a need of " << needs << " bytes would fit";
  }
  return ::testing::AssertionSuccess();
}

// Archives whose recordings can never be written where they go fail in the first pass, with the
// reason, and are never written out: a zip entry declaring more bytes than any file holds (and
// inflating beyond TMPDIR), a recording that does not fit beside its own archive, recordings that
// fit the file system only without its allowance for blocks, and a tar of origins that each fit
// but together are larger than the storage. The archive queued behind them is filed in the same
// pass.
TEST_F(FilingDiskFullTest, RecordingsThatCanNeverFitFailInTheFirstPass) {
  constexpr std::int64_t kFs = 32 << 20;
  if (!MountSmall(kFs)) GTEST_SKIP() << skip_;
  auto zip = [&](const std::string& name, std::int64_t hole, const std::string& declare) {
    const std::string dir = site_.root() + "/src-" + name;
    FilingSite::Sparse(dir + "/rec.wav", "", hole);
    WriteFile(dir + "/MANIFEST", Manifest("mic", "02/09/2026", "9:05:07"));
    const std::string out = site_.queue() + "/" + name;
    std::vector<std::string> argv = {REVEVAZ_PYTHON,
                                     std::string(REVEVAZ_SOURCE_DIR) + "/tests/make_zip.py", out,
                                     "deflated", "MANIFEST=" + dir + "/MANIFEST"};
    if (!declare.empty()) argv.push_back("--declare=" + declare);
    argv.push_back("rec.wav=" + dir + "/rec.wav");
    return site_.Run(argv, dir) == 0 ? out : "";
  };
  // Origins of `size` bytes each (holes, apart from a tag that tells them apart), the url
  // matching the last one, so that only their sizes can fail the archive.
  auto origins = [&](const std::string& name, int count, std::int64_t size, bool sparse) {
    std::vector<Entry> entries;
    std::string last;
    for (int i = 0; i < count; ++i) {
      last = "origin " + std::to_string(i);
      entries.push_back({"o" + std::to_string(i) + "/origin", last,
                         size - static_cast<std::int64_t>(last.size())});
    }
    const std::string dir = site_.root() + "/staging/" + name + "/o" + std::to_string(count - 1);
    site_.Sparse(dir + "/origin", "", size - static_cast<std::int64_t>(last.size()), last);
    entries.push_back({"u/url", Url(site_.Md5File(dir + "/origin"), "cam", "0", "video")});
    return site_.Tar(name, "pax", entries, false, sparse);
  };
  const std::string tmp_total = " (" + std::to_string(kFs) + " bytes)";
  Add(
      "a-huge.zip", [&] { return zip("a-huge.zip", 40 << 20, "18446744073709551615"); },
      Failed("recording of 18446744073709551615 bytes is larger than the file system of " +
             systmp_ + tmp_total));
  // Written out whole (no holes), it takes more than a third of the storage.
  Add(
      "b-beside.tar", [&] { return origins("b-beside.tar", 1, 20 << 20, false); },
      Failed("recording of 20971520 bytes can never fit in " + site_.store(), true));
  Add(
      "c-edge.tar", [&] { return origins("c-edge.tar", 1, kFs - 1, true); },
      Failed("recording of 33554431 bytes can never fit in " + site_.store(), true));
  Add(
      "d-edge.zip", [&] { return zip("d-edge.zip", kFs - 1, ""); },
      Failed("recording of 33554431 bytes can never fit in " + systmp_, true));
  // Each origin fits beside the others' archives; the fifth brings the sum past the storage.
  Add(
      "e-many.tar", [&] { return origins("e-many.tar", 9, 7 << 20, true); },
      Failed("recordings of 36700160 bytes in all are larger than the file system of " +
             site_.store() + tmp_total));
  const std::string good = Media("good");
  Add(
      "z-good.tar",
      [&] {
        return site_.Tar(
            "z-good.tar", "ustar",
            {{"o/origin", good}, {"o/url", Url(site_.Md5(good), "cam", "1", "video")}});
      },
      Stored("cam/20000101_000001.mp4", good));

  StartWatch();
  station_ = site_.Start("Asia/Shanghai", systmp_, true);
  const std::int64_t written_before = BytesWritten(station_->pid());
  ASSERT_GE(written_before, 0);
  const bool drained = WaitUntil(
      [&] {
        Watch();
        return Leftovers(site_.queue()).empty();
      },
      kPassPatience);
  const std::int64_t written = BytesWritten(station_->pid()) - written_before;
  ASSERT_TRUE(drained) << "queue still holds " << ::testing::PrintToString(Leftovers(site_.queue()))
                       << "\n"
                       << ::testing::PrintToString(site_.LogMessages()) << "\n"
                       << station_->Stderr();
  CheckOutcomes({});
  EXPECT_LE(written, kFs) << "the station wrote more than the storage holds";
  EXPECT_GE(low_.second, std::int64_t{1} << 20) << "TMPDIR was written full";
  const std::vector<std::string> log = site_.LogMessages();
  // A tmpfs keeps no blocks for root: what a recording is never offered is its own archive.
  struct NeverFits {
    std::string report;  // the finisher's entry, up to the reason
    std::int64_t size;
    std::string dir;
    std::int64_t offers;
  };
  const NeverFits never[] = {
      {"procCameraFile(b-beside.tar): ", 20 << 20, site_.store(),
       kFs - static_cast<std::int64_t>(archives_["b-beside.tar"].size())},
      {"procCameraFile(c-edge.tar): ", kFs - 1, site_.store(),
       kFs - static_cast<std::int64_t>(archives_["c-edge.tar"].size())},
      // Its archive lies on the storage, not in TMPDIR.
      {"procAcousticFile(d-edge.zip): ", kFs - 1, systmp_, kFs},
  };
  for (const NeverFits& n : never) {
    SCOPED_TRACE(n.report);
    const auto it = std::find_if(log.begin(), log.end(),
                                 [&](const std::string& m) { return m.starts_with(n.report); });
    ASSERT_NE(it, log.end());
    EXPECT_TRUE(SaysNeverFits(it->substr(n.report.size()), n.size, n.dir, kFs, n.offers));
  }
  // None of them waited for a later pass.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& m) {
                            return m.find("): no room for a recording") != std::string::npos;
                          }),
            0);
}

// A file system without a size (a tmpfs without a limit, like ramfs, reports 0 blocks) gives
// nothing to judge a recording by: good archives are filed whether the storage or TMPDIR lies on
// one.
struct Unsized {
  const char* name;
  std::size_t store, tmp;  // 0: no limit
};

void PrintTo(const Unsized& u, std::ostream* os) { *os << u.name; }

class FilingUnsizedTest : public FilingDiskFullTest,
                          public ::testing::WithParamInterface<Unsized> {};

TEST_P(FilingUnsizedTest, GoodArchivesAreFiled) {
  if (!Mount(GetParam().store, GetParam().tmp)) GTEST_SKIP() << skip_;
  const std::string clip = Media("unsized clip"), wav = Media("unsized sound");
  Add(
      "u1.tar",
      [&] {
        return site_.Tar(
            "u1.tar", "ustar",
            {{"o/origin", clip}, {"o/url", Url(site_.Md5(clip), "cam", "0", "video")}});
      },
      Stored("cam/20000101_000000.mp4", clip));
  Add(
      "u2.zip",
      [&] {
        return site_.Zip("u2.zip", ZipTool::kPythonDeflated,
                         {{"MANIFEST", Manifest("mic", "02/09/2026", "9:05:07")}, {"a.wav", wav}});
      },
      Stored("mic/20260209_090507.wav", wav));
  ASSERT_NO_FATAL_FAILURE(RunPass("Asia/Shanghai", {}));
  CheckOutcomes({});
}

INSTANTIATE_TEST_SUITE_P(NoSize, FilingUnsizedTest,
                         ::testing::Values(Unsized{"Storage", 0, 32 << 20},
                                           Unsized{"TempDir", 32 << 20, 0}),
                         [](const ::testing::TestParamInfo<Unsized>& info) {
                           return std::string(info.param.name);
                         });

// What an archive holds on disk, not its length, is what its recording never gets: a 40 MiB
// recording of zeros in an archive that was copied sparse into the queue fits an empty 64 MiB
// storage, and is filed.
TEST_F(FilingDiskFullTest, RecordingOfASparseArchiveFileIsFiled) {
  if (!MountSmall(64 << 20)) GTEST_SKIP() << skip_;
  constexpr std::int64_t kSize = 40 << 20;
  const std::string dir = site_.root() + "/sparse-src";
  FilingSite::Sparse(dir + "/clip/origin", "", kSize);
  const std::string md5 = site_.Md5File(dir + "/clip/origin");
  WriteFile(dir + "/clip/url", Url(md5, "cam", "0", "video"));
  // Written out whole by tar, outside the storage; holes again in the queue.
  ASSERT_EQ(site_.Run({"tar", "--format=ustar", "-cf", site_.root() + "/whole.tar", "clip/url",
                       "clip/origin"},
                      dir),
            0);
  const std::string archive = site_.queue() + "/sparse.tar";
  ASSERT_EQ(site_.Run({"cp", "--sparse=always", site_.root() + "/whole.tar", archive}, dir), 0);
  struct stat st {};
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  ASSERT_GT(st.st_size, kSize);
  ASSERT_LT(st.st_blocks * 512, std::int64_t{1} << 20) << "the queued archive is not sparse";
  FilingSite::Age(archive, kOld);

  ASSERT_NO_FATAL_FAILURE(RunPass("Asia/Shanghai", {}));
  const std::string stored = site_.store() + "/cam/20000101_000000.mp4";
  std::error_code ec;
  EXPECT_EQ(fs::file_size(stored, ec), static_cast<std::uintmax_t>(kSize))
      << ::testing::PrintToString(site_.LogMessages());
  EXPECT_EQ(site_.Md5File(stored), md5);
  EXPECT_EQ(Leftovers(site_.error()), std::set<std::string>());
}

// The queue on a file system of its own. A camera archive of three origins, each of which fits
// the storage though together they are larger, is filed: each replaces the one before, and the
// station writes no more than the archive holds. A bad archive is set aside in error/ by a copy,
// once, and its failure is logged once.
TEST_F(FilingDiskFullTest, QueueOnItsOwnFileSystem) {
  constexpr std::int64_t kFs = 64 << 20, kOrigin = 25 << 20;
  if (!MountSmall(kFs) || !MountQueue(128 << 20)) GTEST_SKIP() << skip_;
  std::vector<Entry> entries;
  std::string last;
  for (int i = 0; i < 3; ++i) {
    last = "origin " + std::to_string(i);
    entries.push_back({"o" + std::to_string(i) + "/origin", last,
                       kOrigin - static_cast<std::int64_t>(last.size())});
  }
  const std::string stage = site_.root() + "/origin-last";
  FilingSite::Sparse(stage, "", kOrigin - static_cast<std::int64_t>(last.size()), last);
  const std::string md5 = site_.Md5File(stage);
  entries.push_back({"u/url", Url(md5, "cam", "0", "video")});
  // Not sparse: the archive holds all three on the queue's disk.
  const std::string three = site_.Tar("three.tar", "pax", entries);
  ASSERT_FALSE(three.empty());
  ASSERT_GT(static_cast<std::int64_t>(fs::file_size(three)), kFs);
  FilingSite::Age(three, kOld);
  const std::string clip = Media("bad");
  Add(
      "bad.tar",
      [&] {
        return site_.Tar(
            "bad.tar", "ustar",
            {{"o/origin", clip}, {"o/url", Url(site_.Md5("other"), "cam", "1", "video")}});
      },
      Failed("MD5 mismatch: expect '" + site_.Md5("other") + "' got '" + site_.Md5(clip) + "'"));

  ASSERT_NO_FATAL_FAILURE(RunPass("Asia/Shanghai", {}));
  const std::string stored = site_.store() + "/cam/20000101_000000.mp4";
  std::error_code ec;
  EXPECT_EQ(fs::file_size(stored, ec), static_cast<std::uintmax_t>(kOrigin))
      << ::testing::PrintToString(site_.LogMessages());
  EXPECT_EQ(site_.Md5File(stored), md5);
  CheckOutcomes({stored});
  EXPECT_EQ(Logged("procCameraFile(bad.tar): "), 1)
      << ::testing::PrintToString(site_.LogMessages());
  EXPECT_EQ(TempFilesUnder(site_.store()), std::vector<std::string>());
}

}  // namespace
}  // namespace revevaz_test
