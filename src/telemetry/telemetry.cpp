#include "telemetry/telemetry.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "telemetry/batch_processor.hpp"
#include "telemetry/otlp_exporter.hpp"
#include "telemetry/otlp_layer.hpp"
#include "trace/console.hpp"

namespace kova::telemetry {
namespace {

constexpr std::string_view kTarget = "kova_telemetry";
constexpr std::size_t kLogQueueCapacity = 10000;

struct Provider {
  Provider(std::unique_ptr<SpanExporter> exporter, BatchOptions batch, std::chrono::milliseconds shutdown_timeout)
      : processor(std::move(exporter), batch), shutdown_timeout(shutdown_timeout) {}

  BatchProcessor processor;
  const std::chrono::milliseconds shutdown_timeout;
  const pid_t pid = getpid();  // a forked child has no export thread to stop
};

// The set-once cell. Its provider is never freed: call sites on other
// threads may still be ending spans when the process exits.
std::atomic<Provider*> g_provider{nullptr};
std::atomic<LogQueue*> g_log_queue{nullptr};

// The console layer (standard output or the log queue) and the OTLP layer,
// which wants every span and event whatever the console's filter says.
class Stack : public trace::Subscriber {
 public:
  Stack(std::shared_ptr<trace::Subscriber> console, Provider& provider)
      : console_(std::move(console)),
        otlp_([&provider](SpanData&& span) { provider.processor.on_end(std::move(span)); }) {}

  trace::Level max_level() const override { return trace::Level::Trace; }
  bool enabled(const trace::Callsite&) const override { return true; }
  void on_event(const trace::Event& event) override {
    if (console_->enabled(event.callsite)) console_->on_event(event);
    otlp_.on_event(event);
  }
  void on_span_open(const trace::SpanRecord& span) override { otlp_.on_span_open(span); }
  void on_span_close(const trace::SpanRecord& span) override { otlp_.on_span_close(span); }

 private:
  const std::shared_ptr<trace::Subscriber> console_;
  OtlpLayer otlp_;
};

Result<void> stop(Provider& provider) {
  if (provider.pid != getpid()) return {};
  return provider.processor.shutdown(provider.shutdown_timeout);
}

// The process may end without `shutdown`: flush within the same bound
// before the libraries' own static objects are destroyed.
void stop_at_exit() {
  if (Provider* provider = g_provider.load(std::memory_order_acquire)) (void)stop(*provider);
}

}  // namespace

Result<void> init(const TelemetryConfig& config) {
  auto getenv = [](const char* name) { return std::getenv(name); };
  ExporterOptions options = exporter_options_from_env(getenv);
  options.endpoint = resolve_endpoint(config.otlp_endpoint, getenv);
  options.resource = {{"service.name", config.service_name},
                      {"telemetry.sdk.name", std::string("kova")},
                      {"telemetry.sdk.language", std::string("cpp")}};
  auto shutdown_timeout = options.timeout;
  auto exporter = make_otlp_exporter(std::move(options));
  if (!exporter) return fail(ErrorKind::Config, "OTLP exporter: " + exporter.error());

  auto provider = std::make_unique<Provider>(std::move(*exporter), batch_options_from_env(), shutdown_timeout);
  Provider* expected = nullptr;
  if (!g_provider.compare_exchange_strong(expected, provider.get(), std::memory_order_acq_rel)) {
    return fail(ErrorKind::Config, "telemetry already initialized");
  }
  Provider& running = *provider.release();
  running.processor.start();

  std::shared_ptr<trace::Subscriber> console;
  if (config.console == ConsoleOutput::Python) {
    auto* queue = new LogQueue(kLogQueueCapacity);  // lives as long as the process
    g_log_queue.store(queue, std::memory_order_release);
    console = std::make_shared<LogQueueLayer>(trace::Filter::from_env(), *queue);
  } else {
    console = std::make_shared<trace::ConsoleSubscriber>(trace::console_options_from_env());
  }
  trace::set_subscriber(std::make_shared<Stack>(std::move(console), running));
  std::atexit(stop_at_exit);
  return {};
}

void shutdown() {
  Provider* provider = g_provider.load(std::memory_order_acquire);
  if (provider == nullptr) return;
  if (auto stopped = stop(*provider); !stopped) {
    KOVA_WARN(kTarget, "failed to shutdown telemetry provider", {"error", stopped.error().display()});
  }
}

LogQueue* log_queue() { return g_log_queue.load(std::memory_order_acquire); }

}  // namespace kova::telemetry
