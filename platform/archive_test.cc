// The archive readers over archives built byte by byte (platform/testing/archive_bytes.h), so
// that a header can be damaged, cut or given a compression method exactly where a case needs it.

#include "platform/archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/testing/archive_bytes.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

using testing::Tar;
using testing::Zip;
using testing::ZipMember;

// One pax record, "<length> <key>=<value>\n", its length counting itself.
std::string PaxRecord(const std::string& key, const std::string& value) {
  const std::string rest = " " + key + "=" + value + "\n";
  std::size_t n = rest.size() + 1;
  while (std::to_string(n).size() + rest.size() != n) ++n;
  return std::to_string(n) + rest;
}

std::string WriteTemp(const testing::TempDir& tmp, const std::string& name,
                      const std::string& bytes) {
  const std::string path = tmp / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// "name=data" per entry read whole (only "name" when the data is skipped, as a reader that
// wants nothing of an entry does), then "error: <text>" when reading stopped on a failure.
std::vector<std::string> ReadTar(const std::string& path, bool skip_data) {
  std::vector<std::string> out;
  Result<TarReader> tar = TarReader::Open(path);
  if (!tar.ok()) return {"error: " + tar.error()};
  for (;;) {
    Result<std::optional<std::string>> name = tar->Next();
    if (!name.ok()) {
      out.push_back("error: " + name.error());
      break;
    }
    if (!name->has_value()) break;
    if (skip_data) {
      out.push_back(**name);
      continue;
    }
    std::string data;
    char buf[100];
    for (;;) {
      Result<std::size_t> n = tar->Read(buf, sizeof buf);
      if (!n.ok()) {
        out.push_back("error: " + n.error());
        return out;
      }
      if (*n == 0) break;
      data.append(buf, *n);
    }
    out.push_back(**name + "=" + data);
  }
  return out;
}

TEST(TarReaderTest, Archives) {
  testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string origin(1500, 'o');
  std::vector<std::size_t> at;
  const std::string good = Tar({{"a/url", "x=1"}, {"a/origin", origin}, {"a/other", "z"}}, &at);
  std::string damaged = good;
  damaged[at[1] + 148] ^= 1;  // the checksum of the second header
  std::string gz;
  {
    const std::string gz_path = tmp / "gz";
    gzFile f = gzopen(gz_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    gzwrite(f, good.data(), static_cast<unsigned>(good.size()));
    gzclose(f);
    std::ifstream in(gz_path, std::ios::binary);
    gz.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;  // an "error: " line holds the beginning of the text
    bool skip_data = false;
  };
  const Case cases[] = {
      {"whole", good, {"a/url=x=1", "a/origin=" + origin, "a/other=z"}},
      {"zero bytes", "", {}},
      {"end blocks only", std::string(1024, '\0'), {}},
      // A damaged header must end the reading, not be skipped on the way to the next one.
      {"damaged header", damaged, {"a/url=x=1", "error: tar: "}},
      {"damaged header, data skipped", damaged, {"a/url", "error: tar: "}, true},
      {"cut header", good.substr(0, at[1] + 300), {"a/url=x=1", "error: tar: "}},
      {"cut data", good.substr(0, at[1] + 512 + 600), {"a/url=x=1", "error: tar: "}},
      {"gzip-compressed", gz, {"error: tar: "}},
      {"not an archive", std::string(2000, 'j'), {"error: tar: "}},
      // The library only warns about a malformed pax record and skips it; still a damaged header.
      {"malformed pax record",
       Tar({{"a/url", "x=1"}, {"PaxHeader", "9x atime=1\n", 'x'}, {"a/origin", origin}}),
       {"a/url=x=1", "error: tar: Ignoring malformed pax extended attributes"}},
      {"pax record without =",
       Tar({{"a/url", "x=1"}, {"PaxHeader", "13 atime 1.5\n", 'x'}, {"a/origin", origin}}),
       {"a/url=x=1", "error: tar: Invalid pax extended attributes"}},
      // A pax name is UTF-8, whatever the locale: read as it stands, with no warning.
      {"pax name beyond ASCII",
       Tar({{"PaxHeader", PaxRecord("path", "摄像头/url"), 'x'}, {"a/url", "x=1"}}),
       {"摄像头/url=x=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> got = ReadTar(WriteTemp(tmp, "t.tar", c.bytes), c.skip_data);
    ASSERT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (c.want[i].starts_with("error: ")) {
        EXPECT_EQ(got[i].rfind(c.want[i], 0), 0u) << got[i];
      } else {
        EXPECT_EQ(got[i], c.want[i]);
      }
    }
  }
}

TEST(TarReaderTest, SizeAsDeclaredBeforeReading) {
  testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string path = WriteTemp(
      tmp, "s.tar", Tar({{"a/url", "x=1"}, {"a/origin", std::string(1500, 'o')}, {"a/empty", ""}}));
  Result<TarReader> tar = TarReader::Open(path);
  ASSERT_TRUE(tar.ok()) << tar.error();
  EXPECT_EQ(tar->Size(), std::nullopt);
  for (const std::int64_t want : {3, 1500, 0}) {
    ASSERT_TRUE(tar->Next().value().has_value());
    EXPECT_EQ(tar->Size(), want);
  }
  EXPECT_FALSE(tar->Next().value().has_value());
  EXPECT_EQ(tar->Size(), std::nullopt);
}

// A sparse map may place data beyond the size the header declares; the library hands such data
// out. The reader never gives more than the declared size: the entry fails as damaged.
TEST(TarReaderTest, DataBeyondTheDeclaredSizeFails) {
  testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  struct Case {
    const char* name;
    int size;    // declared, holes included
    int offset;  // of the five data bytes
  };
  const Case cases[] = {
      {"past the end", 10, 100},
      {"across the end", 7, 5},
      {"shorter than the data", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string map = PaxRecord("GNU.sparse.size", std::to_string(c.size)) +
                            PaxRecord("GNU.sparse.numblocks", "1") +
                            PaxRecord("GNU.sparse.offset", std::to_string(c.offset)) +
                            PaxRecord("GNU.sparse.numbytes", "5");
    Result<TarReader> tar = TarReader::Open(
        WriteTemp(tmp, "s.tar", Tar({{"PaxHeader", map, 'x'}, {"a/origin", "abcde"}})));
    ASSERT_TRUE(tar.ok()) << tar.error();
    ASSERT_EQ(tar->Next().value(), "a/origin");
    ASSERT_EQ(tar->Size(), static_cast<std::uint64_t>(c.size));
    std::size_t handed = 0;
    std::string error;
    char buf[64];
    for (;;) {
      Result<std::size_t> n = tar->Read(buf, sizeof buf);
      if (!n.ok()) {
        error = n.error();
        break;
      }
      if (*n == 0) break;
      handed += *n;
    }
    EXPECT_LE(handed, static_cast<std::size_t>(c.size));
    EXPECT_EQ(error.rfind("tar: ", 0), 0u) << error;
  }
}

TEST(TarReaderTest, MissingFileFailsAtOpen) {
  testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  Result<TarReader> tar = TarReader::Open(tmp / "gone.tar");
  ASSERT_FALSE(tar.ok());
  EXPECT_EQ(tar.error(), "open " + tmp / "gone.tar" + ": no such file or directory");
}

// A reader over an open file reads that file from its first byte, whatever its offset and
// whatever its name holds meanwhile; the file stays open and readable after the reader goes.
TEST(ArchiveReaderTest, ReadsTheOpenFileNotTheName) {
  testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  struct Case {
    const char* name;
    std::string bytes;
    std::string (*first_entry)(const File&);  // its name, or "error: <text>"
    const char* want;
  };
  const Case cases[] = {
      {"tar", Tar({{"a/url", "x=1"}}),
       [](const File& f) {
         Result<TarReader> tar = TarReader::Open(f);
         if (!tar.ok()) return "error: " + tar.error();
         Result<std::optional<std::string>> name = tar->Next();
         if (!name.ok()) return "error: " + name.error();
         return name->value_or("");
       },
       "a/url"},
      {"zip", Zip({{"MANIFEST", "k=v\n"}}),
       [](const File& f) {
         Result<ZipReader> zip = ZipReader::Open(f);
         if (!zip.ok()) return "error: " + zip.error();
         Result<std::string> name = zip->Name(0);
         return name.ok() ? *name : "error: " + name.error();
       },
       "MANIFEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteTemp(tmp, "a", c.bytes);
    Result<File> f = File::Open(path, File::kRead);
    ASSERT_TRUE(f.ok()) << f.error();
    char skipped[100];
    ASSERT_TRUE(f->Read(skipped, sizeof skipped).ok());
    WriteTemp(tmp, "b", "not an archive at all");
    ASSERT_TRUE(Rename(tmp / "b", path).ok());
    EXPECT_EQ(c.first_entry(*f), c.want);
    ASSERT_TRUE(f->Rewind().ok());
    std::string again(c.bytes.size(), '\0');
    Result<std::size_t> n = f->Read(again.data(), again.size());
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(again.substr(0, *n), c.bytes.substr(0, *n));
  }
}

// Reads entry i whole: its data, or "error: <text>".
std::string ReadZipEntry(ZipReader& zip, std::int64_t i) {
  Result<ZipEntry> e = zip.OpenEntry(i);
  if (!e.ok()) return "error: " + e.error();
  std::string data;
  char buf[7];
  for (;;) {
    Result<std::size_t> n = e->Read(buf, sizeof buf);
    if (!n.ok()) return "error: " + n.error();
    if (*n == 0) return data;
    data.append(buf, *n);
  }
}

TEST(ZipReaderTest, EntriesNamesAndChecks) {
  testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string path =
      WriteTemp(tmp, "a.zip",
                Zip({{"MANIFEST", "k=v\n"},
                     {"rec/", ""},
                     {"rec/sound.wav", std::string(100, 'w')},
                     {"bad.wav", "bytes changed after the CRC was taken", 0, true},
                     {"bz.wav", "not really bzip2", 12},
                     {"xz.wav", "not really xz", 95}}));
  Result<ZipReader> zip = ZipReader::Open(path);
  ASSERT_TRUE(zip.ok()) << zip.error();
  ASSERT_EQ(zip->Count(), 6);  // the folder entry counts
  struct Case {
    std::int64_t i;
    const char* name;
    std::string data;  // or the beginning of "error: <text>"
  };
  const Case cases[] = {
      {0, "MANIFEST", "k=v\n"},
      {1, "rec/", ""},
      {2, "rec/sound.wav", std::string(100, 'w')},
      {3, "bad.wav", "error: zip: "},
      {4, "bz.wav", "error: zip: Compression method not supported"},
      {5, "xz.wav", "error: zip: Compression method not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*zip->Name(c.i), c.name);
    const std::string got = ReadZipEntry(*zip, c.i);
    if (c.data.starts_with("error: ")) {
      EXPECT_EQ(got.rfind(c.data, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.data);
    }
  }
}

// What the central directory declares is reported as it stands, and no entry hands out more
// than that: one whose size cannot be counted is not opened, one whose data runs past it fails.
TEST(ZipReaderTest, DeclaredSizeBoundsTheData) {
  testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string inconsistent = "error: zip: Zip archive inconsistent";
  struct Case {
    const char* name;
    std::uint64_t declare;
    bool opens;
    std::string data;  // read whole, or "error: <text>"
  };
  const Case cases[] = {
      {"as written", 10, true, "0123456789"},
      {"short", 4, true, inconsistent},
      {"zip64, beyond int64", std::uint64_t{1} << 63, false, inconsistent},
      {"zip64, all ones", UINT64_MAX, false, inconsistent},
  };
  std::vector<ZipMember> members;
  for (const Case& c : cases) {
    ZipMember m{c.name, "0123456789"};
    m.declare = c.declare;
    members.push_back(m);
  }
  const std::string path = WriteTemp(tmp, "d.zip", Zip(members));
  Result<ZipReader> zip = ZipReader::Open(path);
  ASSERT_TRUE(zip.ok()) << zip.error();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zip->Size(static_cast<std::int64_t>(i)), std::optional<std::uint64_t>(c.declare));
    EXPECT_EQ(zip->OpenEntry(static_cast<std::int64_t>(i)).ok(), c.opens);
    EXPECT_EQ(ReadZipEntry(*zip, static_cast<std::int64_t>(i)), c.data);
  }
}

TEST(ZipReaderTest, NotAZipFailsAtOpen) {
  testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  Result<ZipReader> zip = ZipReader::Open(WriteTemp(tmp, "n.zip", "not a zip archive at all"));
  ASSERT_FALSE(zip.ok());
  EXPECT_EQ(zip.error().rfind("zip: ", 0), 0u) << zip.error();
}

}  // namespace
}  // namespace platform
