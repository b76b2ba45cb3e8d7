#ifndef STATION_UPLOAD_INTERNAL_H_
#define STATION_UPLOAD_INTERNAL_H_

// Shared by the files of the upload protocol (upload*.cc) and their tests; not for other
// workers. Everything here runs on the packet worker only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nemb/prop.h"

namespace station::internal {

// Tags of the protocol. tagCount (request) and tagMissingRange (reply) share a number.
inline constexpr std::uint8_t tagOper = 1;
inline constexpr std::uint8_t tagFile = 2;
inline constexpr std::uint8_t tagChunk = 3;
inline constexpr std::uint8_t tagCRC = 4;
inline constexpr std::uint8_t tagMD5 = 5;
inline constexpr std::uint8_t tagMTU = 9;
inline constexpr std::uint8_t tagStatus = 16;
inline constexpr std::uint8_t tagMissing = 17;
inline constexpr std::uint8_t tagCount = 18;
inline constexpr std::uint8_t tagMissingRange = 18;
inline constexpr std::uint8_t tagMaxChunk = 19;

inline constexpr std::uint8_t operQuery = 0;
inline constexpr std::uint8_t operChunk = 1;
inline constexpr std::uint8_t operCommit = 2;

inline constexpr std::uint8_t statusNew = 0;
inline constexpr std::uint8_t statusPartial = 1;
inline constexpr std::uint8_t statusComplete = 2;

// Chunk numbers are 1 to this: a count and a range's two ends are 32-bit on the wire.
inline constexpr std::int64_t kMaxChunk = 2147483647;

// The files of one file name in the queue directory.
struct UploadFiles {
  std::string name;
  std::string queued;    // <queue dir>/<name>: complete, waiting for the queue scanner
  std::string assembly;  // <queued>.tmp: being assembled by a commit
  std::string marker;    // <queued>.err: the assembly of a commit whose MD5 did not match

  static UploadFiles Of(const std::string& name);
};

// --- Part files (upload_parts.cc): the only code that knows their names. ---

// <upload dir>/<name>.part_<n>
std::string PartPath(std::string_view name, std::int64_t n);
// The part file's path + ".tmp".
std::string TempPartPath(std::string_view name, std::int64_t n);
// The names (not paths) of every part file of name in the upload directory, temporary ones
// included, in ascending byte order; none when the directory cannot be listed. The parts of a
// longer name that begins with name and ".part_" are not among them.
std::vector<std::string> ListParts(std::string_view name);
// Whether name ends in ".part_" and one or more digits, as a part file's name does.
bool EndsLikeAPart(std::string_view name);
// The chunk number a part file holds: the text after its last ".part_" read as a signed
// decimal, counted only from 1 to kMaxChunk.
std::optional<std::int64_t> HeldChunk(std::string_view part_name);
// The held chunk numbers of part names, ascending, each once.
std::vector<std::int64_t> HeldChunks(const std::vector<std::string>& part_names);
// Removes every part file of name, one by one in ascending order; failures are ignored.
void RemoveParts(std::string_view name);

// --- Steps (upload_query.cc, upload_chunk.cc, upload_commit.cc). ---

// Adds the missing chunks below the highest held one to a query reply, as tagMissing singles
// and tagMissingRange runs in ascending order, while the reply stays within mtu: the first
// group that does not fit ends the list. held: ascending, distinct, each 1 to kMaxChunk.
void AddMissing(nemb::Prop& reply, std::span<const std::int64_t> held, std::int64_t mtu);

void Query(const UploadFiles& f, nemb::Prop& reply);
void Chunk(const UploadFiles& f, const nemb::Prop& req, std::span<const std::uint8_t> bytes);
void Commit(const UploadFiles& f, const nemb::Prop& req);

// Removes a file, ignoring every failure.
void RemoveQuietly(const std::string& path);

}  // namespace station::internal

#endif  // STATION_UPLOAD_INTERNAL_H_
