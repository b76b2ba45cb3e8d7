#include "vorn/internal/panic.h"

#include "vorn/internal/printer.h"

namespace vorn::internal {

Reply ApiPanicHandler(platform::http::ResponseWriter& w, const trisk::Error& /*raised*/) {
  Reply reply(500, /*raw=*/false);
  reply.WithData("").WithHelp(kTechnicalIssueMessage);
  reply.WithLocalizer(NewPrinter(w.header().Get("Content-Language")));
  reply.Emit(w);
  return reply;
}

}  // namespace vorn::internal
