#include "vorn/api/api.h"

#include <re2/re2.h>

namespace vorn::api {
namespace {

const RE2& PathArgPattern() {
  static const RE2* const re = new RE2(R"(\{(\w+)(?:\.\.\.)?\})");
  return *re;
}

}  // namespace

API::API(std::string pattern) : endPoint_(std::move(pattern)) {
  if (!endPoint_.starts_with('/')) endPoint_.insert(0, "/");
  re2::StringPiece rest(endPoint_);
  std::string name;
  while (RE2::FindAndConsume(&rest, PathArgPattern(), &name)) pathArgs_.push_back(name);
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
  for (const auto& [method, h] : handlers_) methods.push_back(method);
  return {{"endpoint", endPoint_}, {"methods", methods}, {"path_args", pathArgs_}};
}

}  // namespace vorn::api
