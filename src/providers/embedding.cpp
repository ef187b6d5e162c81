#include "providers/embedding.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "providers/llm.hpp"
#include "runtime/hand_back.hpp"
#include "trace/span_executor.hpp"
#include "trace/trace.hpp"

namespace kova::providers {
namespace {

using Vectors = std::vector<std::vector<float>>;

// {"data": [{"embedding": [numbers]}]}; other members are ignored.
ReadStatus read_embedding_response(JsonReader& reader, Vectors& vectors) {
  // Numbers are read into one buffer that keeps its room from item to item,
  // then copied at their exact length: growing each vector as it is read
  // allocated and copied it about a dozen times at 1,536 dimensions.
  std::vector<float> numbers;
  numbers.reserve(256);
  auto read_item = [&vectors, &numbers](JsonReader& r) -> ReadStatus {
    numbers.clear();
    auto read_numbers = [&numbers](JsonReader& rv) { return rv.read_f32_array("an array of numbers", numbers); };
    const std::array fields = {FieldReader{"embedding", true, read_numbers}};
    if (auto status = r.read_record("an embedding object", fields); !status) return status;
    vectors.emplace_back(numbers.begin(), numbers.end());
    return {};
  };
  const std::array fields = {FieldReader{"data", true, [&](JsonReader& r) {
    return r.read_array("an array of embeddings", read_item);
  }}};
  return reader.read_record("an embedding response object", fields);
}

}  // namespace

std::expected<Vectors, std::string> read_embedding_reply(std::string_view body) {
  return read_json_document<Vectors>(body, read_embedding_response);
}

namespace {

// A call that found every connection busy, waiting to ride with others.
// `complete`, `early` and `done` are guarded by the client's mutex.
struct Waiter {
  Waiter(const std::vector<std::string>& t, TextRole r, std::uint64_t n) : texts(t), role(r), arrival(n) {}
  const std::vector<std::string> texts;
  const TextRole role;
  const std::uint64_t arrival;
  std::function<void(Result<Vectors>)> complete;  // set once the caller is suspended
  std::optional<Result<Vectors>> early;           // an outcome that came before that
  bool done = false;
};

using Batch = std::vector<std::shared_ptr<Waiter>>;

}  // namespace

struct OpenAICompatibleEmbedding::State : std::enable_shared_from_this<State> {
  State(EmbeddingConfig c, asio::any_io_executor e)
      : config(std::move(c)), url(net::join_url(config.base_url, "/embeddings")), executor(e), http(std::move(e)) {}

  const EmbeddingConfig config;
  const std::string url;
  const asio::any_io_executor executor;
  net::HttpClient http;
  std::mutex mutex;
  std::size_t out = 0;  // requests under way, merged ones included
  // Waiting calls in arrival order, indexed by TextRole.
  std::array<std::deque<std::shared_ptr<Waiter>>, 2> waiting;
  std::uint64_t arrivals = 0;

  asio::awaitable<Result<Vectors>> send(const std::vector<std::string>& texts, TextRole role);
  void finish(Waiter& waiter, Result<Vectors> outcome);
  void request_ended();
  void send_merged(Batch batch);
  void send_alone(std::shared_ptr<Waiter> waiter);
};

// One POST of `texts`.
asio::awaitable<Result<Vectors>> OpenAICompatibleEmbedding::State::send(const std::vector<std::string>& texts,
                                                                       TextRole role) {
  const auto& as = role == TextRole::Query ? config.query : config.document;
  const std::string& model = as && as->model ? *as->model : config.model;
  nlohmann::ordered_json body;
  body["model"] = model;
  if (as && !as->prefix.empty()) {
    auto& input = body["input"] = nlohmann::ordered_json::array();
    for (const auto& text : texts) input.push_back(as->prefix + text);
  } else {
    body["input"] = texts;
  }
  if (as) {
    for (const auto& [key, value] : as->fields.items()) body[key] = value;
  }
  KOVA_DEBUG("kova_embedding::openai", "sending embedding request", {"url", url}, {"model", model},
             {"count", texts.size()});
  // A span of its own, so that traces show how long the model took.
  auto span = KOVA_SPAN(trace::Level::Debug, "kova_embedding::openai", "embedding_request", {"model", model},
                        {"count", texts.size()});
  auto response = co_await trace::in_span(
      std::move(span), http.post(url, json_headers(config.api_key),
                                 body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                                 request_policy(config.timeout_s, config.max_retries)));
  if (!response) co_return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    co_return fail(ErrorKind::Embedding, net::status_error_text(*response));
  }
  auto vectors = read_embedding_reply(response->body);
  if (!vectors) co_return fail(ErrorKind::Http, "error decoding response body: " + vectors.error());
  co_return std::move(*vectors);
}

// Hands `outcome` to the waiting caller, unless it has one already (it was
// cancelled); kept for it when it is not suspended yet.
void OpenAICompatibleEmbedding::State::finish(Waiter& waiter, Result<Vectors> outcome) {
  std::function<void(Result<Vectors>)> complete;
  {
    std::lock_guard lock(mutex);
    if (waiter.done) return;
    waiter.done = true;
    if (!waiter.complete) {
      waiter.early = std::move(outcome);
      return;
    }
    complete = std::move(waiter.complete);
  }
  complete(std::move(outcome));
}

// A request has ended: the first waiting call and those of its role behind
// it, up to kMaxMergedTexts texts, go out together in its place.
void OpenAICompatibleEmbedding::State::request_ended() {
  Batch batch;
  {
    std::lock_guard lock(mutex);
    auto drop_cancelled = [](auto& queue) {
      while (!queue.empty() && queue.front()->done) queue.pop_front();
    };
    for (auto& queue : waiting) drop_cancelled(queue);
    auto& [documents, queries] = waiting;
    if (documents.empty() && queries.empty()) {
      --out;
      return;
    }
    auto& queue = queries.empty() || (!documents.empty() && documents.front()->arrival < queries.front()->arrival)
                      ? documents
                      : queries;
    std::size_t texts = 0;
    while (!queue.empty() && (batch.empty() || texts + queue.front()->texts.size() <= kMaxMergedTexts)) {
      texts += queue.front()->texts.size();
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
      drop_cancelled(queue);
    }
  }
  send_merged(std::move(batch));
}

void OpenAICompatibleEmbedding::State::send_merged(Batch batch) {
  auto run = [](std::shared_ptr<State> self, Batch batch) -> asio::awaitable<void> {
    std::vector<std::string> texts;
    for (const auto& w : batch) texts.insert(texts.end(), w->texts.begin(), w->texts.end());
    auto vectors = co_await self->send(texts, batch.front()->role);
    if (!vectors || vectors->size() != texts.size()) {
      for (auto& w : batch) self->send_alone(std::move(w));
      co_return;
    }
    auto next = vectors->begin();
    for (auto& w : batch) {
      Vectors own(std::make_move_iterator(next), std::make_move_iterator(next + w->texts.size()));
      next += w->texts.size();
      self->finish(*w, std::move(own));
    }
  };
  auto self = shared_from_this();
  asio::co_spawn(executor, run(self, batch), [self, batch](std::exception_ptr error) {
    if (error) {
      for (auto& w : batch) self->finish(*w, fail(ErrorKind::Other, "embedding request failed"));
    }
    self->request_ended();
  });
}

// The call's own request, outside the count of requests under way (the
// HTTP client queues it behind the others if need be).
void OpenAICompatibleEmbedding::State::send_alone(std::shared_ptr<Waiter> waiter) {
  auto run = [](std::shared_ptr<State> self, std::shared_ptr<Waiter> waiter) -> asio::awaitable<void> {
    auto vectors = co_await self->send(waiter->texts, waiter->role);
    self->finish(*waiter, std::move(vectors));
  };
  auto self = shared_from_this();
  asio::co_spawn(executor, run(self, waiter), [self, waiter](std::exception_ptr error) {
    if (error) self->finish(*waiter, fail(ErrorKind::Other, "embedding request failed"));
  });
}

namespace {

// Suspends the caller until `waiter` has its outcome, resuming it on its own
// executor; a cancelled caller leaves at once (its texts may still be sent).
template <class Token>
auto wait_turn(std::shared_ptr<OpenAICompatibleEmbedding::State> state, std::shared_ptr<Waiter> waiter,
               Token&& token) {
  return asio::async_initiate<Token, void(Result<Vectors>)>(
      [state, waiter](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Posted: one merged request completes many callers in a row.
        auto complete =
            runtime::hand_back<Result<Vectors>>(std::move(handler), state->executor, runtime::HandOff::Post);
        if (slot.is_connected()) {
          slot.assign([state, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
            if (auto w = weak.lock()) {
              state->finish(*w, fail(ErrorKind::Http, "POST " + state->url + ": cancelled"));
            }
          });
        }
        std::optional<Result<Vectors>> early;
        {
          std::lock_guard lock(state->mutex);
          if (waiter->early) {
            early = std::move(waiter->early);
          } else {
            waiter->complete = std::move(complete);
          }
        }
        if (early) complete(std::move(*early));
      },
      token);
}

}  // namespace

OpenAICompatibleEmbedding::OpenAICompatibleEmbedding(EmbeddingConfig config, asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(config), std::move(executor))) {}

asio::awaitable<Result<Vectors>> OpenAICompatibleEmbedding::embed(const std::vector<std::string>& texts,
                                                                 TextRole role) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->out < net::kMaxConnections) {
      ++state_->out;
    } else {
      waiter = std::make_shared<Waiter>(texts, role, state_->arrivals++);
      state_->waiting[static_cast<std::size_t>(role)].push_back(waiter);
    }
  }
  if (waiter) co_return co_await wait_turn(state_, std::move(waiter), asio::use_awaitable);
  // Whatever way this frame ends, its request has ended.
  struct Ended {
    State* state;
    ~Ended() { state->request_ended(); }
  } ended{state_.get()};
  co_return co_await state_->send(texts, role);
}

Result<std::shared_ptr<EmbeddingClient>> create_embedding(const EmbeddingConfig& config,
                                                          asio::any_io_executor executor) {
  if (config.provider == "fastembed") {
    return fail(ErrorKind::Config, "fastembed provider requires the `fastembed` feature to be enabled");
  }
  if (!is_openai_compatible(config.provider)) {
    return fail(ErrorKind::Config, "unknown embedding provider: " + config.provider);
  }
  return std::make_shared<OpenAICompatibleEmbedding>(config, std::move(executor));
}

}  // namespace kova::providers
