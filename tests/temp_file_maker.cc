// temp_file_maker <dir> [hold]: makes one temporary file of filing in dir, named as a station
// names its own, prints its path and ends, leaving the file behind as a station killed while
// filing would. With "hold" it runs on until killed: the file of a station that still runs.
// Tests start it where they want its owner to be: another process, another pid namespace.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "station/storage.h"
#include "trisk/trisk.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "hold")) {
    std::fprintf(stderr, "usage: %s <dir> [hold]\n", argv[0]);
    return 2;
  }
  station::ReadStationIdentity();
  std::string path;
  trisk::Error err;
  trisk::Catch(err, [&] { path = station::CreateTempFile(argv[1]).path(); });
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  if (argc == 3) {
    for (;;) pause();
  }
  return 0;
}
