#include "vorn/arg/args.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace vorn::arg {
namespace {

// A mutex-guarded free list; sets are never freed, only reused.
// Each thread also keeps the set it put back last, outside the lock: the thread of a
// connection takes it again for its next request without touching the shared list, and the
// set stays in that core's cache. The shared list sees only what a thread holds beyond
// that one, and the held one when its thread ends.
class Pool {
 public:
  Args* Take() {
    if (Args* held = std::exchange(Held().item, nullptr)) return held;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        Args* c = free_.back();
        free_.pop_back();
        return c;
      }
    }
    return new Args;
  }
  // The most recent one is the one kept, so that a thread takes back what it put back last.
  void Put(Args* c) {
    if (Args* older = std::exchange(Held().item, c)) PutShared(older);
  }

 private:
  // Owned by its thread; only that thread reads or writes item.
  struct ThreadHeld {
    Args* item = nullptr;
    ~ThreadHeld();
  };
  static ThreadHeld& Held() {
    thread_local ThreadHeld held;
    return held;
  }
  void PutShared(Args* c) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(c);
  }

  std::mutex mu_;
  std::vector<Args*> free_;  // guarded by mu_
};

Pool& ThePool() {
  static Pool* const pool = new Pool;
  return *pool;
}

Pool::ThreadHeld::~ThreadHeld() {
  if (item != nullptr) ThePool().PutShared(item);
}

}  // namespace

Args* Acquire() { return ThePool().Take(); }

void Args::Release() {
  args_.clear();
  ctxt_.clear();
  xtra_.reset();
  i18n_.reset();
  ThePool().Put(this);
}

Args& Args::WithLocalizer(internal::PrinterPtr printer) {
  i18n_ = std::move(printer);
  return *this;
}

Args& Args::Set(std::string_view name, arg values) {
  args_[internal::Key(name)] = std::move(values);
  return *this;
}

Args& Args::SetExtras(internal::Values extras) {
  xtra_ = std::move(extras);
  return *this;
}

const arg* Args::Find(std::string_view name) const {
  auto it = args_.find(internal::Key(name));
  if (it == args_.end() || it->second.empty()) return nullptr;
  return &it->second;
}

std::string Args::String() const {
  nlohmann::json doc = nlohmann::json::object();
  if (xtra_) {
    for (const auto& [name, texts] : *xtra_) doc[name] = texts;
  }
  std::string error;
  for (const auto& [name, values] : args_) {
    nlohmann::json list = nlohmann::json::array();
    for (const internal::Any& v : values) {
      nlohmann::json item;
      if (!v.ToJSON(&item, &error)) return error;
      list.push_back(std::move(item));
    }
    doc[name] = std::move(list);
  }
  std::string out;
  if (!platform::WriteJSON(doc, 0, &out, &error)) return error;
  return out;
}

}  // namespace vorn::arg
