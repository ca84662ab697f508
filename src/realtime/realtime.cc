/*
 * Ties a Core and the platform Source feeding it to the lifetime of one Watcher. Start checks its
 * arguments, then brings up the core's threads and the source; SetEngine and counters pass
 * straight to the core. Stop takes both down in the opposite order, and the destructor calls it
 * too.
 */
#include "realtime/realtime.h"

#include <utility>

#include "realtime/internal/core.h"
#include "realtime/internal/source.h"

namespace kesto::realtime {

struct Watcher::Impl {
  std::unique_ptr<Core> core;
  std::unique_ptr<Source> source;  // uses core: goes first
  std::mutex stop_mu;              // Stop may come from any thread, more than once
};

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watcher::~Watcher() { Stop(); }

Result<std::unique_ptr<Watcher>> Watcher::Start(Options options, std::shared_ptr<const engine::Engine> engine,
                                                Sinks sinks, Seams seams) {
  if (options.roots.empty()) return Error::Message("real-time protection requires explicit paths");
  if (engine == nullptr) return Error::Message("real-time protection requires an engine");
  auto impl = std::make_unique<Impl>();
  impl->core =
      std::make_unique<Core>(std::move(options), std::move(engine), std::move(sinks), std::move(seams));
  // The threads run before the source opens, since a source may report files through its reference
  // to the core at once.
  impl->core->StartThreads();
  auto source = StartSource(*impl->core);
  if (!source.ok()) {
    impl->core->Stop();
    return source.error();
  }
  impl->source = std::move(*source);
  return std::make_unique<Watcher>(std::move(impl));
}

void Watcher::SetEngine(std::shared_ptr<const engine::Engine> engine,
                        std::shared_ptr<VerdictStore> verdicts) {
  impl_->core->SetEngine(std::move(engine), std::move(verdicts));
}

Counters Watcher::counters() const { return impl_->core->counters(); }

void Watcher::Stop() {
  std::lock_guard lock(impl_->stop_mu);
  // On a repeated call source is already null, so only the core is asked to stop again.
  impl_->source.reset();  // every waiting program is answered here
  impl_->core->Stop();
}

}  // namespace kesto::realtime
