/*
 * Registers a declared parameter under its name and refuses a second parameter with the same name.
 */
#include "vorn/handler/handler.h"

namespace vorn::handler {

void Handler::AddParam(std::shared_ptr<const param::Param> p) {
  const std::string& name = p->Name();
  if (pars_.contains(name)) trisk::Raise("duplicated param: " + name);
  pars_.emplace(name, std::move(p));
}

}  // namespace vorn::handler
