// Argument collection: every source writes into one map of collected values, a later source
// replacing an earlier one's list for the same normalised name. The order is headers ("X-"
// prefix), body (PUT, POST and PATCH only), query string, path values; so a path value always
// wins and the query beats the body.

#include <cstddef>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/form.h"
#include "platform/json.h"
#include "platform/url.h"
#include "vorn/api/api.h"
#include "vorn/api/json_members.h"
#include "vorn/api/pair_sink.h"
#include "vorn/internal/key.h"
#include "vorn/reply.h"

namespace vorn::api {
namespace {

using vorn::internal::Values;

// Gathers pairs one at a time into a sink, then into the values.
auto AddTo(PairSink& sink) {
  return
      [&sink](std::string name, std::string value) { sink.Add(std::move(name), std::move(value)); };
}

void CollectHeaders(const platform::http::Request& r, Values& out) {
  for (const auto& [name, values] : r.header.Fields()) {
    std::string key = vorn::internal::Key(name);
    if (key.starts_with("x-")) out[key.substr(2)] = values;
  }
}

// Returns the failure text of an unreadable body, or "".
std::string CollectBody(const platform::http::Request& r, bool raw_json, Values& out) {
  if (r.method != "PUT" && r.method != "POST" && r.method != "PATCH") return "";
  const std::string content_type = r.header.Get("Content-Type");
  auto media = platform::http::ParseMediaType(content_type);
  if (!media.ok()) return "";
  const std::string& type = media->type;
  if (type == "application/json") {
    if (raw_json) return "";
    // Members go into the values as they are read: a body of many members must not be held
    // a second time as a list of them.
    jsonbody::JSONMembers json =
        jsonbody::VisitJSONMembers(r.body, [&](std::string name, std::string_view raw) {
          out[vorn::internal::Key(name)] = jsonbody::MemberTexts(raw);
        });
    return json.error;
  }
  if (type == "multipart/form-data") {
    // The server already holds the whole body (it bounds its size), so the form may hold all
    // of it; the 10 MiB memory bound of a streaming reader has nothing left to protect.
    auto form = platform::http::ParseMultipartRequest(content_type, r.body,
                                                      std::numeric_limits<std::size_t>::max());
    if (!form.ok()) return form.error();
    // The form lists the query's values before the body's, as a multipart form does.
    PairSink sink;
    if (std::string error = platform::VisitQuery(r.raw_query, AddTo(sink)); !error.empty()) {
      return error;
    }
    for (const platform::http::FormPart& part : form->parts) {
      if (!part.is_file) sink.Add(part.name, std::string(part.body));
    }
    sink.StoreInto(out);
    return "";
  }
  if (type == "application/x-www-form-urlencoded") {
    PairSink sink;
    std::string error = platform::http::VisitUrlencodedForm(r.body, r.raw_query, AddTo(sink));
    if (!error.empty()) return error;
    sink.StoreInto(out);
    return "";
  }
  return "";
}

vorn::internal::Reply BadBody(const platform::http::Request& r, const std::string& failure) {
  vorn::internal::Reply reply = vorn::Reply(500);
  // Built member by member and taken apart on the way out: the lists of pairs that an
  // initializer list makes are destroyed whole, which allocates (see platform::Dismantle).
  nlohmann::json data = nlohmann::json::object();
  const platform::DismantleOnExit teardown(data);
  data["func"] = "parseArgs";
  data["method"] = r.method;
  data["uri"] = r.target;
  reply.WithData(data);
  // The failure text is finished: a "%" in it is not a placeholder.
  reply.WithHelp("%s", failure);
  return reply;
}

}  // namespace

std::optional<vorn::internal::Reply> API::parseArgs(platform::http::Request& r,
                                                    const handler::Handler& h,
                                                    arg::Args& set) const {
  Values values;
  CollectHeaders(r, values);
  if (std::string failure = CollectBody(r, rawJSON_, values); !failure.empty()) {
    return BadBody(r, failure);
  }
  // Undecodable query pairs are dropped; the others still count.
  PairSink query;
  (void)platform::VisitQuery(r.raw_query, AddTo(query));
  query.StoreInto(values);
  for (const std::string& name : pathArgs_) {
    values[vorn::internal::Key(name)] = {r.PathValue(name)};
  }

  std::vector<vorn::internal::ParametricMessage> messages = h.ValidateArgs(std::move(values), set);
  if (messages.empty()) return std::nullopt;
  auto render = [&](const vorn::internal::ParametricMessage& m) {
    const vorn::internal::PrinterPtr& printer = set.Localizer();
    return printer ? printer->Sprintf(m.Text, std::span<const vorn::internal::Any>(m.Args))
                   : vorn::internal::Sprint(m.Text, m.Args, false);
  };
  const std::string first = render(messages[0]);
  const std::string second = messages.size() > 1 ? render(messages[1]) : std::string();
  vorn::internal::Reply reply = h.RawReplies() ? vorn::RawReply(400) : vorn::Reply(400);
  reply.WithData(nlohmann::json(second));
  // Both texts are finished; a "%" the client sent must not be read as a placeholder.
  reply.WithHelp("%s", first);
  return reply;
}

}  // namespace vorn::api
