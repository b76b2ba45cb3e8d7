/*
 * Normalises an endpoint's pattern, pulls out its path-argument names and keeps one handler per
 * method, which Spec reports back.
 */
#include "vorn/api/api.h"

#include <re2/re2.h>

#include "vorn/internal/patterns.h"

namespace vorn::api {

API::API(std::string pattern) : endPoint_(std::move(pattern)) {
  if (!endPoint_.starts_with('/')) endPoint_.insert(0, "/");
  // FindAndConsume moves rest past each match, so names come out in pattern order.
  re2::StringPiece rest(endPoint_);
  std::string name;
  while (RE2::FindAndConsume(&rest, internal::PathArgPattern(), &name)) pathArgs_.push_back(name);
}

std::shared_ptr<API> New(std::string_view pattern) {
  return std::make_shared<API>(std::string(pattern));
}

void API::Store(handler::Handler h) {
  std::string method = h.Method();
  handlers_.insert_or_assign(std::move(method), std::move(h));
}

nlohmann::json API::Spec() const {
  nlohmann::json methods = nlohmann::json::array();
  // Methods are listed in the map's sorted key order.
  for (const auto& [method, h] : handlers_) methods.push_back(method);
  return {{"endpoint", endPoint_}, {"methods", methods}, {"path_args", pathArgs_}};
}

}  // namespace vorn::api
