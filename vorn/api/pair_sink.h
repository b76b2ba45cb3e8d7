#ifndef VORN_API_PAIR_SINK_H_
#define VORN_API_PAIR_SINK_H_

// One source's name/value pairs (a query string, a form body) gathered into collected values
// one pair at a time. Pairs are grouped by their exact name; where several names share a
// normalised key, the greatest name in byte order gives the key its texts ("a" over "A"), as
// storing the groups in name order, each replacing the last, would. Nothing but the values
// themselves is kept per pair, so a body of a million pairs costs no list of them besides.
// Not thread-safe; one request's collection uses one sink per source.

#include <map>
#include <string>

#include "vorn/internal/key.h"

namespace vorn::api {

class PairSink {
 public:
  void Add(std::string name, std::string value);
  // Moves the gathered keys into `out`, each replacing what an earlier source left under it.
  // The sink is empty afterwards.
  void StoreInto(internal::Values& out);

 private:
  internal::Values texts_;  // normalised key -> texts of its winning name
  // Normalised key -> winning name, for the keys whose winning name is not the key itself.
  std::map<std::string, std::string> winners_;
};

}  // namespace vorn::api

#endif  // VORN_API_PAIR_SINK_H_
