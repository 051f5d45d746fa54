/*
 * Drives a NATS server over one connection: declares streams and durable consumers, reads them
 * back, publishes and subscribes. Dial puts the connection and the JetStream context into one
 * Impl, which the other JetStream methods use until Close or the destructor releases both. Streams
 * go through the C library's typed calls, while consumers are created and read as raw JSON through
 * Impl::api. EnsureConsumer ties the consumer calls together: it may probe the server through
 * HoldsSeveralFilters, raises one or more durables, and checks each with ConsumerInfo.
 */
#include "broker/jetstream.h"

#include <nats/nats.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "broker/broker.h"

namespace vesk::broker {

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kRequestMillis = 10'000;

// Prefers the library's last error and falls back to the status text when there is none. A
// non-zero JetStream code is appended in the form " (error 10014)".
Error natsError(natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0)) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = last != nullptr && *last != '\0' ? last : natsStatus_GetText(s);
  if (jerr != 0) text += fmt::format(" (error {})", static_cast<int>(jerr));
  return Error::make(text);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

struct JetStream::Impl {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  std::string address;      // without the credential, for messages
  int severalFilters = -1;  // unknown, no, yes

  ~Impl() { close(); }
  // Destroys the context before the connection it was made from, and nulls both pointers so that
  // the destructor finds nothing to do after Close. Listen and Publish test those nulls to refuse
  // a closed connection.
  void close() {
    if (js != nullptr) jsCtx_Destroy(js);
    js = nullptr;
    if (nc != nullptr) {
      natsConnection_Close(nc);
      natsConnection_Destroy(nc);
    }
    nc = nullptr;
  }

  // A request on the JetStream API, its answer as JSON; an answer holding an error is one.
  Result<nlohmann::json> api(const std::string& subject, const nlohmann::json& body) {
    std::string payload = body.is_null() ? "" : body.dump();
    natsMsg* reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, nc, subject.c_str(), payload.data(), static_cast<int>(payload.size()),
                                          kRequestMillis);
    if (s != NATS_OK) return fail(natsError(s));
    std::string data(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("the bus answered with something that is not JSON");
    // ConsumerInfo searches the text for " (error 10014)" to recognise a missing consumer, so the
    // form of this suffix and that search must change together.
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
      return fail(Error::make(e->value("description", std::string("the bus refused the request")) +
                              fmt::format(" (error {})", e->value("err_code", 0))));
    }
    return j;
  }
};

JetStream::JetStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JetStream::~JetStream() = default;
void JetStream::Close() { impl_->close(); }

namespace {

class Subscribed : public Listening {
 public:
  explicit Subscribed(natsSubscription* sub) : sub_(sub) {}
  ~Subscribed() override {
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
  }
  Result<std::optional<std::string>> Next(const Context& ctx, Duration wait) override {
    auto deadline = Context::Clock::now() + wait;
    while (true) {
      if (ctx.done()) return fail(ctx.err());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now());
      if (left.count() <= 0) return std::optional<std::string>();
      natsMsg* msg = nullptr;
      // Waits in slices of at most 250 ms so that a cancelled context is noticed between them: a
      // 600 ms wait is about 250, 250 and 100. A slice that times out goes back to the deadline
      // check, where less than a whole millisecond left counts as none.
      natsStatus s = natsSubscription_NextMsg(&msg, sub_, std::min<int64_t>(left.count(), 250));
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK) return fail(natsError(s));
      std::string body(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
      natsMsg_Destroy(msg);
      return std::optional<std::string>(std::move(body));
    }
  }

 private:
  natsSubscription* sub_;
};

}  // namespace

Result<std::unique_ptr<Listening>> JetStream::Listen(const std::string& subject) {
  if (impl_->nc == nullptr) return fail("the connection to the bus is closed");
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_SubscribeSync(&sub, impl_->nc, subject.c_str());
  if (s != NATS_OK) return fail(natsError(s));
  auto out = std::make_unique<Subscribed>(sub);
  // The flush waits for the server's answer, so the subscription is in place there before Listen
  // returns and a message published afterwards is not missed. If it fails, out unsubscribes as it
  // is destroyed.
  s = natsConnection_FlushTimeout(impl_->nc, 10'000);
  if (s != NATS_OK) return fail(natsError(s));
  return std::unique_ptr<Listening>(std::move(out));
}

Status JetStream::Publish(const std::string& subject, const std::string& body, Duration wait) {
  if (impl_->js == nullptr) return fail("the connection to the bus is closed");
  jsPubOptions o;
  jsPubOptions_Init(&o);
  o.MaxWait = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  jsPubAck* ack = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  // Returns once the stream has acknowledged or the wait has run out. Only the status matters
  // here, so the acknowledgement is released unread. A time-out does not tell whether the message
  // was stored.
  natsStatus s = js_Publish(&ack, impl_->js, subject.c_str(), body.data(), static_cast<int>(body.size()), &o, &jerr);
  if (ack != nullptr) jsPubAck_Destroy(ack);
  if (s != NATS_OK) return fail(natsError(s, jerr));
  return {};
}

Status Answers(const std::string& url, Duration timeout) {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(opts, "vesk-controller");
  if (s == NATS_OK)
    s = natsOptions_SetTimeout(opts, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, 0);
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  if (opts != nullptr) natsOptions_Destroy(opts);
  if (nc != nullptr) natsConnection_Destroy(nc);
  // The library's last error may quote the URL: only the status is told.
  if (s != NATS_OK)
    return fail(errorf("connecting to the bus at {}: {}", CredentialIn(url).Bare, natsStatus_GetText(s)));
  return {};
}

Result<std::unique_ptr<JetStream>> JetStream::Dial(const std::string& url, const DialOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->address = CredentialIn(url).Bare;
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(opts, "vesk-controller");
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 10'000);
  // No reconnecting: once the connection is lost, this object stays without one and a new Dial is
  // needed.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, 0);
  if (s == NATS_OK && !options.InboxPrefix.empty()) {
    s = natsOptions_SetCustomInboxPrefix(opts, options.InboxPrefix.c_str());
  }
  if (s == NATS_OK) s = natsConnection_Connect(&impl->nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    // The library's last error may quote the URL, credential and all: only the status is told.
    return fail(errorf("connecting to the bus at {}: {}", impl->address, natsStatus_GetText(s)));
  }
  // This only sets up a local context; asking for the account information is the round trip that
  // shows whether the server offers JetStream.
  s = natsConnection_JetStream(&impl->js, impl->nc, nullptr);
  jsAccountInfo* ai = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  if (s == NATS_OK) s = js_GetAccountInfo(&ai, impl->js, nullptr, &jerr);
  if (s != NATS_OK) {
    // The error text is taken before close, whose library calls could replace the last error.
    Error cause = natsError(s, jerr);
    impl->close();
    return fail(wrap(cause, "the bus at {} has no JetStream", impl->address));
  }
  jsAccountInfo_Destroy(ai);
  return std::unique_ptr<JetStream>(new JetStream(std::move(impl)));
}

Status JetStream::EnsureStream(const Context& ctx, const Stream& st) {
  if (ctx.done()) return fail(ctx.err());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = st.Name.c_str();
  cfg.Description = st.Why.c_str();
  // cfg only points into st and this vector, so both must stay alive and unchanged until the add
  // or update call returns.
  std::vector<const char*> subjects;
  for (const auto& s : st.Subjects) subjects.push_back(s.c_str());
  cfg.Subjects = subjects.data();
  cfg.SubjectsLen = static_cast<int>(subjects.size());
  cfg.Storage = js_FileStorage;
  // Only "workqueue" selects the work-queue policy; every other value, "last_per_subject"
  // included, becomes the limits policy.
  cfg.Retention = st.Retention == "workqueue" ? js_WorkQueuePolicy : js_LimitsPolicy;
  if (st.Retention == "last_per_subject") {
    // Keeps the newest message of each subject with no age limit, and st.MaxAge is ignored. In the
    // other branch seconds become nanoseconds: 60 gives 60,000,000,000.
    cfg.MaxMsgsPerSubject = 1;
    cfg.MaxAge = 0;
  } else {
    cfg.MaxAge = st.MaxAge * kSecond;
    if (st.MaxMsgsPerSubject > 0) cfg.MaxMsgsPerSubject = st.MaxMsgsPerSubject;
  }
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  // Looks first, then creates or updates, so a repeated call brings an existing stream to these
  // settings. Any other error stops here rather than being taken for a missing stream.
  natsStatus s = js_GetStreamInfo(&si, impl_->js, st.Name.c_str(), nullptr, &jerr);
  if (s == NATS_NOT_FOUND) {
    jerr = static_cast<jsErrCode>(0);
    s = js_AddStream(&si, impl_->js, &cfg, nullptr, &jerr);
    if (s != NATS_OK) return fail(wrap(natsError(s, jerr), "creating stream {}", st.Name));
  } else if (s == NATS_OK) {
    jsStreamInfo_Destroy(si);
    si = nullptr;
    jerr = static_cast<jsErrCode>(0);
    s = js_UpdateStream(&si, impl_->js, &cfg, nullptr, &jerr);
    if (s != NATS_OK) return fail(wrap(natsError(s, jerr), "bringing stream {} to match", st.Name));
  } else {
    return fail(wrap(natsError(s, jerr), "asking about stream {}", st.Name));
  }
  jsStreamInfo_Destroy(si);
  return {};
}

Result<StreamState> JetStream::StreamInfo(const std::string& name) {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, impl_->js, name.c_str(), nullptr, &jerr);
  if (s != NATS_OK) return fail(wrap(natsError(s, jerr), "asking about stream {}", name));
  StreamState out;
  for (int i = 0; i < si->Config->SubjectsLen; ++i) out.Subjects.emplace_back(si->Config->Subjects[i]);
  out.Retention = si->Config->Retention == js_WorkQueuePolicy ? "workqueue"
                  : si->Config->Retention == js_LimitsPolicy  ? "limits"
                                                              : "interest";
  out.MaxAgeSeconds = si->Config->MaxAge / kSecond;
  out.MaxMsgsPerSubject = si->Config->MaxMsgsPerSubject;
  out.Description = si->Config->Description != nullptr ? si->Config->Description : "";
  out.Messages = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  return out;
}

Result<ConsumerState> JetStream::ConsumerInfo(const std::string& stream, const std::string& durable) {
  auto j = impl_->api("$JS.API.CONSUMER.INFO." + stream + "." + durable, nullptr);
  if (!j) {
    // 10014 is JetStream's code for a consumer that does not exist; callers get the fixed error,
    // which they can test with is().
    if (j.error().text().find("(error 10014)") != std::string::npos) return fail(ErrNoSuchConsumer);
    return fail(j.error());
  }
  const nlohmann::json cfg = j->value("config", nlohmann::json::object());
  ConsumerState out;
  out.Name = durable;
  // A filter list and a single filter come under different keys; both land in Filters, sorted
  // because EnsureConsumer compares it with a sorted list. With neither key Filters stays empty.
  if (auto f = cfg.find("filter_subjects"); f != cfg.end() && f->is_array()) {
    for (const auto& x : *f) out.Filters.push_back(x.get<std::string>());
  }
  if (std::string one = cfg.value("filter_subject", std::string()); !one.empty()) out.Filters.push_back(one);
  std::sort(out.Filters.begin(), out.Filters.end());
  out.DeliverSubject = cfg.value("deliver_subject", std::string());
  out.DeliverGroup = cfg.value("deliver_group", std::string());
  out.AckWaitSeconds = cfg.value("ack_wait", int64_t{0}) / kSecond;
  out.MaxDeliver = cfg.value("max_deliver", int64_t{0});
  out.Description = cfg.value("description", std::string());
  return out;
}

Status JetStream::DeleteConsumer(const std::string& stream, const std::string& durable) {
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_DeleteConsumer(impl_->js, stream.c_str(), durable.c_str(), nullptr, &jerr);
  // A consumer that is already gone counts as removed, so cleanup can call this without looking
  // first.
  if (s == NATS_NOT_FOUND) return {};
  if (s != NATS_OK) return fail(wrap(natsError(s, jerr), "removing consumer {} on {}", durable, stream));
  return {};
}

namespace {

// The consumer's settings as the JetStream API takes them, for a durable of this name.
nlohmann::json consumerConfig(const Consumer& c, const std::string& name, const std::vector<std::string>& filters) {
  // A MaxDeliver of zero or less is sent as -1, which JetStream takes as no limit. AckWaitSeconds
  // is sent in nanoseconds: 30 gives 30,000,000,000.
  nlohmann::json cfg = {{"durable_name", name},
                        {"description", c.Why},
                        {"deliver_policy", "all"},
                        {"ack_policy", "explicit"},
                        {"ack_wait", c.AckWaitSeconds * kSecond},
                        {"max_deliver", c.MaxDeliver > 0 ? c.MaxDeliver : -1},
                        {"replay_policy", "instant"}};
  // With no filters neither key is set, and the consumer covers the whole stream.
  if (filters.size() == 1) cfg["filter_subject"] = filters[0];
  else if (filters.size() > 1) cfg["filter_subjects"] = filters;
  if (!c.Queue.empty()) cfg["deliver_group"] = c.Queue;
  // A delivery subject makes this a push consumer; without one it is a pull consumer. A queue
  // group implies push, since its members share that subject. The subject follows the durable's
  // name, so "work_1" and "work_2" deliver apart, on "_DELIVER.work_1" and "_DELIVER.work_2".
  if (!c.Queue.empty() || c.Push) cfg["deliver_subject"] = "_DELIVER." + name;
  return cfg;
}

}  // namespace

// Creates a probe consumer with the filters and checks whether the server's answer lists them all.
// It needs at least two filters, because for one consumerConfig sends no list to compare. The
// answer is kept for the life of the Impl; a failed probe leaves it unknown, so the next call asks
// again.
Result<bool> JetStream::HoldsSeveralFilters(const std::string& stream, const std::vector<std::string>& filters) {
  if (impl_->severalFilters >= 0) return impl_->severalFilters == 1;
  // A probe nobody may consume: a server that drops the list makes it unfiltered, and it is
  // removed at once.
  const std::string probe = "vesk_filter_probe";
  Consumer c{.Name = probe, .Stream = stream, .AckWaitSeconds = 30, .Why = "whether this server keeps filter lists"};
  auto made = impl_->api("$JS.API.CONSUMER.DURABLE.CREATE." + stream + "." + probe,
                         {{"stream_name", stream}, {"config", consumerConfig(c, probe, filters)}});
  // Removed before the result is examined: the creation may have taken effect even if its answer
  // was lost, and removing an absent probe is no error. A failed creation is reported ahead of a
  // failed removal.
  Status removed = DeleteConsumer(stream, probe);
  if (!made) return fail(wrap(made.error(), "asking whether the bus keeps several filters on one consumer"));
  VESK_TRY(removed);
  std::vector<std::string> kept;
  const nlohmann::json cfg = made->value("config", nlohmann::json::object());
  if (auto f = cfg.find("filter_subjects"); f != cfg.end() && f->is_array()) {
    for (const auto& x : *f) kept.push_back(x.get<std::string>());
  }
  impl_->severalFilters = sorted(kept) == sorted(filters) ? 1 : 0;
  return impl_->severalFilters == 1;
}

Status JetStream::EnsureConsumer(const Context& ctx, const Consumer& c) {
  if (ctx.done()) return fail(ctx.err());
  // Sorted to match the order ConsumerInfo returns, and to give split durables the same numbers
  // whatever order c.Filters has.
  const std::vector<std::string> filters = sorted(c.Filters);
  // Raises one durable with these filters, then reads it back; a consumer whose filters are not
  // the ones asked for is removed rather than left to hand out what it should not.
  auto raise = [&](const std::string& name, const std::vector<std::string>& want) -> Status {
    // The lookup only settles the wording of a later error; the create request is the same either
    // way. A lookup that fails for another reason than a missing consumer ends the attempt.
    auto found = ConsumerInfo(c.Stream, name);
    if (!found && !is(found.error(), ErrNoSuchConsumer)) {
      return fail(wrap(found.error(), "asking about consumer {} on {}", name, c.Stream));
    }
    auto made = impl_->api("$JS.API.CONSUMER.DURABLE.CREATE." + c.Stream + "." + name,
                           {{"stream_name", c.Stream}, {"config", consumerConfig(c, name, want)}});
    if (!made && found) return fail(wrap(made.error(), "bringing consumer {} on {} to match", name, c.Stream));
    if (!made) return fail(wrap(made.error(), "creating consumer {} on {}", name, c.Stream));
    VESK_ASSIGN_OR_RETURN(ConsumerState back, ConsumerInfo(c.Stream, name));
    if (back.Filters != want) {
      Status removed = DeleteConsumer(c.Stream, name);
      Error refused = errorf("the bus keeps consumer {} on {} with the filters [{}] instead of [{}], so it is removed",
                             name, c.Stream, joinWords(back.Filters, ", "), joinWords(want, ", "));
      if (!removed) refused = join(refused, removed.error());
      return fail(refused);
    }
    return {};
  };
  if (filters.size() <= 1) return raise(c.Name, filters);
  VESK_ASSIGN_OR_RETURN(bool several, HoldsSeveralFilters(c.Stream, filters));
  if (several) return raise(c.Name, filters);
  // One durable per filter; a durable of the whole name left from before would filter nothing.
  VESK_TRY(DeleteConsumer(c.Stream, c.Name));
  // With the name "work" and the filters "b.x" and "a.x", "work_1" takes "a.x" and "work_2" takes
  // "b.x". The first failure ends the loop and leaves the durables already raised in place.
  for (std::size_t i = 0; i < filters.size(); ++i) {
    VESK_TRY(raise(fmt::format("{}_{}", c.Name, i + 1), {filters[i]}));
  }
  return {};
}

}  // namespace vesk::broker
