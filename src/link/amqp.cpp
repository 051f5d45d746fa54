#include "link/amqp.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>

namespace vesk::link {

namespace {

constexpr amqp_channel_t kChannel = 1;
// How long one wait on the socket lasts before the context and deadline are looked at again.
constexpr auto kSlice = std::chrono::milliseconds(200);

amqp_bytes_t bytesOf(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string textOf(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

timeval timevalOf(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

Error libraryError(int status) { return Error::make(amqp_error_string2(status)); }

// Properties read from a received message.
Properties propertiesOf(const amqp_basic_properties_t& p) {
  Properties out;
  if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) out.ContentType = textOf(p.content_type);
  if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) out.CorrelationID = textOf(p.correlation_id);
  if (p._flags & AMQP_BASIC_REPLY_TO_FLAG) out.ReplyTo = textOf(p.reply_to);
  if (p._flags & AMQP_BASIC_MESSAGE_ID_FLAG) out.MessageID = textOf(p.message_id);
  if (p._flags & AMQP_BASIC_USER_ID_FLAG) out.UserID = textOf(p.user_id);
  if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) out.Persistent = p.delivery_mode == AMQP_DELIVERY_PERSISTENT;
  if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) out.Timestamp = static_cast<int64_t>(p.timestamp);
  if (p._flags & AMQP_BASIC_HEADERS_FLAG) {
    for (int i = 0; i < p.headers.num_entries; ++i) {
      const amqp_table_entry_t& e = p.headers.entries[i];
      if (e.value.kind == AMQP_FIELD_KIND_UTF8 || e.value.kind == AMQP_FIELD_KIND_BYTES)
        out.Headers[textOf(e.key)] = textOf(e.value.value.bytes);
    }
  }
  return out;
}

}  // namespace

struct Amqp::Impl {
  amqp_connection_state_t conn = nullptr;
  bool open = false;         // the connection is logged in and not closed
  bool channelOpen = false;  // channel 1 is usable
  bool confirming = false;
  bool keepReturns = false;
  uint64_t nextTag = 1;

  ~Impl() { close(); }

  // Breaks off a blocking read or write when ctx is cancelled, for as long as it lives.
  Context::Watch watch(const Context& ctx) {
    int fd = conn ? amqp_get_sockfd(conn) : -1;
    return ctx.onCancel([fd] {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    });
  }
  // Bounds the library's own waits for one call by the context's deadline and limit.
  void bound(const Context& ctx, Duration limit) {
    auto until = Context::Clock::now() + limit;
    if (auto d = ctx.deadline(); d && *d < until) until = *d;
    timeval tv = timevalOf(until - Context::Clock::now());
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    amqp_set_rpc_timeout(conn, &tv);
  }

  Status usable(const Context& ctx) {
    if (ctx.done()) return fail(ctx.err());
    if (!open) return fail("the connection to the broker is closed");
    if (!channelOpen) return fail("the channel to the broker is closed");
    return {};
  }

  // The error of a failed call, in the broker's words when it answered; a broker that closed
  // the channel or connection is answered as the protocol asks.
  Error replyError(const Context& ctx, const amqp_rpc_reply_t& r) {
    if (ctx.done()) return ctx.err();
    switch (r.reply_type) {
      case AMQP_RESPONSE_NONE: return Error::make("the broker's answer was missing");
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        if (r.library_error == AMQP_STATUS_CONNECTION_CLOSED || r.library_error == AMQP_STATUS_SOCKET_ERROR ||
            r.library_error == AMQP_STATUS_SOCKET_CLOSED)
          open = false;
        return libraryError(r.library_error);
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
          Error e = errorf("the broker closed the connection: {} {}", m->reply_code, textOf(m->reply_text));
          amqp_connection_close_ok_t ok{};
          (void)amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          open = false;
          return e;
        }
        if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
          Error e = errorf("the broker closed the channel: {} {}", m->reply_code, textOf(m->reply_text));
          amqp_channel_close_ok_t ok{};
          (void)amqp_send_method(conn, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          channelOpen = false;
          return e;
        }
        return errorf("the broker answered with method {:#x}", r.reply.id);
      default: return Error::make("the broker's answer could not be read");
    }
  }

  Status lastReply(const Context& ctx) {
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
    return fail(replyError(ctx, r));
  }

  // Handles a method frame that arrived outside a call: closes are answered and fail; anything
  // else is left to the caller (ok is set to false then).
  Status closing(const amqp_frame_t& f) {
    if (f.frame_type != AMQP_FRAME_METHOD) return {};
    if (f.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      auto* m = static_cast<amqp_channel_close_t*>(f.payload.method.decoded);
      Error e = errorf("the broker closed the channel: {} {}", m->reply_code, textOf(m->reply_text));
      amqp_channel_close_ok_t ok{};
      (void)amqp_send_method(conn, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      channelOpen = false;
      return fail(e);
    }
    if (f.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
      Error e = errorf("the broker closed the connection: {} {}", m->reply_code, textOf(m->reply_text));
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      open = false;
      return fail(e);
    }
    return {};
  }

  // Waits for one frame until the earlier of deadline and the next slice; nothing on time-out.
  Result<std::optional<amqp_frame_t>> frame(const Context& ctx, Context::Clock::time_point deadline) {
    auto now = Context::Clock::now();
    timeval tv = timevalOf(std::min<Duration>(kSlice, std::max<Duration>(deadline - now, Duration::zero())));
    amqp_frame_t f;
    int st = amqp_simple_wait_frame_noblock(conn, &f, &tv);
    if (st == AMQP_STATUS_TIMEOUT) return std::optional<amqp_frame_t>();
    if (ctx.done()) return fail(ctx.err());
    if (st != AMQP_STATUS_OK) {
      open = false;
      return fail(libraryError(st));
    }
    VESK_TRY(closing(f));
    return std::optional<amqp_frame_t>(f);
  }

  void close() {
    if (conn == nullptr) return;
    if (open) {
      timeval tv{2, 0};
      amqp_set_rpc_timeout(conn, &tv);
      if (channelOpen) (void)amqp_channel_close(conn, kChannel, AMQP_REPLY_SUCCESS);
      (void)amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(conn);
    conn = nullptr;
    open = channelOpen = false;
  }
};

Amqp::Amqp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Amqp::~Amqp() = default;
void Amqp::Close() { impl_->close(); }

Result<std::unique_ptr<Amqp>> Amqp::Dial(const Context& ctx, const std::string& url, Duration timeout) {
  if (ctx.done()) return fail(ctx.err());
  std::string buf = url;  // the parser writes into its input
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK || info.host == nullptr || *info.host == '\0') {
    return fail("it is not an AMQP URL of the form amqp://user:password@host:port/vhost");
  }
  auto impl = std::make_unique<Impl>();
  impl->conn = amqp_new_connection();
  if (impl->conn == nullptr) return fail("cannot make an AMQP connection");
  amqp_socket_t* socket = info.ssl ? amqp_ssl_socket_new(impl->conn) : amqp_tcp_socket_new(impl->conn);
  if (socket == nullptr) return fail("cannot make a socket for the broker");
  auto deadline = Context::Clock::now() + timeout;
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  timeval tv = timevalOf(deadline - Context::Clock::now());
  if (int st = amqp_socket_open_noblock(socket, info.host, info.port, &tv); st != AMQP_STATUS_OK) {
    return fail(libraryError(st));
  }
  tv = timevalOf(deadline - Context::Clock::now());
  amqp_set_handshake_timeout(impl->conn, &tv);
  amqp_set_rpc_timeout(impl->conn, &tv);
  {
    auto w = impl->watch(ctx);
    amqp_rpc_reply_t r =
        amqp_login(impl->conn, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      if (ctx.done()) return fail(ctx.err());
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_CONNECTION_CLOSED)
        return fail("the broker refused the login (check the user, the password and the virtual host)");
      if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD &&
          static_cast<amqp_connection_close_t*>(r.reply.decoded)->reply_code == 403) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        Error e = errorf("the broker refused the login: {}", textOf(m->reply_text));
        (void)impl->replyError(ctx, r);  // answers the close
        return fail(e);
      }
      return fail(impl->replyError(ctx, r));
    }
    impl->open = true;
    amqp_channel_open(impl->conn, kChannel);
    VESK_TRY(impl->lastReply(ctx));
    impl->channelOpen = true;
  }
  return std::unique_ptr<Amqp>(new Amqp(std::move(impl)));
}

Status Amqp::DeclareExchange(const Context& ctx, const std::string& name, const std::string& kind, bool durable) {
  VESK_TRY(impl_->usable(ctx));
  auto w = impl_->watch(ctx);
  impl_->bound(ctx, std::chrono::seconds(15));
  amqp_exchange_declare(impl_->conn, kChannel, bytesOf(name), bytesOf(kind), 0, durable, 0, 0, amqp_empty_table);
  return impl_->lastReply(ctx);
}

Result<std::string> Amqp::DeclareQueue(const Context& ctx, const std::string& name, bool durable, bool exclusive,
                                       bool autoDelete) {
  VESK_TRY(impl_->usable(ctx));
  auto w = impl_->watch(ctx);
  impl_->bound(ctx, std::chrono::seconds(15));
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(impl_->conn, kChannel, bytesOf(name), 0, durable, exclusive, autoDelete, amqp_empty_table);
  VESK_TRY(impl_->lastReply(ctx));
  if (ok == nullptr) return fail("the broker did not name the queue");
  return textOf(ok->queue);
}

Status Amqp::Bind(const Context& ctx, const std::string& queue, const std::string& exchange, const std::string& key) {
  VESK_TRY(impl_->usable(ctx));
  auto w = impl_->watch(ctx);
  impl_->bound(ctx, std::chrono::seconds(15));
  amqp_queue_bind(impl_->conn, kChannel, bytesOf(queue), bytesOf(exchange), bytesOf(key), amqp_empty_table);
  return impl_->lastReply(ctx);
}

Status Amqp::DeleteQueue(const Context& ctx, const std::string& name) {
  VESK_TRY(impl_->usable(ctx));
  auto w = impl_->watch(ctx);
  impl_->bound(ctx, std::chrono::seconds(15));
  amqp_queue_delete(impl_->conn, kChannel, bytesOf(name), 0, 0);
  return impl_->lastReply(ctx);
}

namespace {

// Publishes one message on the channel (the header table lives as long as the call).
int publishOne(amqp_connection_state_t conn, const Outgoing& m) {
  amqp_basic_properties_t p{};
  p._flags = 0;
  const Properties& q = m.Properties;
  if (!q.ContentType.empty()) {
    p._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    p.content_type = bytesOf(q.ContentType);
  }
  if (!q.CorrelationID.empty()) {
    p._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    p.correlation_id = bytesOf(q.CorrelationID);
  }
  if (!q.ReplyTo.empty()) {
    p._flags |= AMQP_BASIC_REPLY_TO_FLAG;
    p.reply_to = bytesOf(q.ReplyTo);
  }
  if (!q.MessageID.empty()) {
    p._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
    p.message_id = bytesOf(q.MessageID);
  }
  if (!q.UserID.empty()) {
    p._flags |= AMQP_BASIC_USER_ID_FLAG;
    p.user_id = bytesOf(q.UserID);
  }
  if (q.Persistent) {
    p._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    p.delivery_mode = AMQP_DELIVERY_PERSISTENT;
  }
  if (q.Timestamp) {
    p._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
    p.timestamp = static_cast<uint64_t>(*q.Timestamp);
  }
  std::vector<amqp_table_entry_t> entries;
  if (!q.Headers.empty()) {
    for (const auto& [k, v] : q.Headers) {
      amqp_table_entry_t e{};
      e.key = bytesOf(k);
      e.value.kind = AMQP_FIELD_KIND_UTF8;
      e.value.value.bytes = bytesOf(v);
      entries.push_back(e);
    }
    p._flags |= AMQP_BASIC_HEADERS_FLAG;
    p.headers.num_entries = static_cast<int>(entries.size());
    p.headers.entries = entries.data();
  }
  return amqp_basic_publish(conn, kChannel, bytesOf(m.Exchange), bytesOf(m.RoutingKey), m.Mandatory ? 1 : 0, 0, &p,
                            bytesOf(m.Body));
}

}  // namespace

Status Amqp::Publish(const Context& ctx, const Outgoing& message) {
  VESK_TRY(impl_->usable(ctx));
  auto w = impl_->watch(ctx);
  if (int st = publishOne(impl_->conn, message); st != AMQP_STATUS_OK) {
    if (ctx.done()) return fail(ctx.err());
    return fail(libraryError(st));
  }
  if (impl_->confirming) impl_->nextTag++;
  return {};
}

Result<std::vector<Fate>> Amqp::PublishConfirmed(const Context& ctx, const std::vector<Outgoing>& messages,
                                                 Context::Clock::time_point deadline) {
  VESK_TRY(impl_->usable(ctx));
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  auto w = impl_->watch(ctx);
  if (!impl_->confirming) {
    impl_->bound(ctx, deadline - Context::Clock::now());
    amqp_confirm_select(impl_->conn, kChannel);
    VESK_TRY(impl_->lastReply(ctx));
    impl_->confirming = true;
  }
  const uint64_t first = impl_->nextTag;
  for (const Outgoing& m : messages) {
    if (int st = publishOne(impl_->conn, m); st != AMQP_STATUS_OK) {
      if (ctx.done()) return fail(ctx.err());
      return fail(libraryError(st));
    }
    impl_->nextTag++;
  }

  std::vector<std::optional<Fate>> fates(messages.size());
  std::vector<bool> returned(messages.size(), false);
  size_t settled = 0;
  size_t lowest = 0;  // every message before this one is settled
  auto settle = [&](uint64_t tag, bool multiple, Fate fate) {
    if (tag < first) return;
    size_t to = std::min<size_t>(tag - first, messages.size() - 1);
    size_t from = multiple ? lowest : to;
    for (size_t i = from; i <= to; ++i) {
      if (fates[i]) continue;
      fates[i] = fate == Fate::Confirmed && returned[i] ? Fate::Returned : fate;
      ++settled;
    }
    while (lowest < fates.size() && fates[lowest]) ++lowest;
  };
  while (settled < messages.size()) {
    if (ctx.done()) return fail(ctx.err());
    if (Context::Clock::now() >= deadline)
      return fail(
          errorf("the broker did not confirm {} of {} message(s) in time", messages.size() - settled, messages.size()));
    VESK_ASSIGN_OR_RETURN(auto f, impl_->frame(ctx, deadline));
    if (!f || f->frame_type != AMQP_FRAME_METHOD || f->channel != kChannel) continue;
    switch (f->payload.method.id) {
      case AMQP_BASIC_ACK_METHOD: {
        auto* a = static_cast<amqp_basic_ack_t*>(f->payload.method.decoded);
        settle(a->delivery_tag, a->multiple, Fate::Confirmed);
        break;
      }
      case AMQP_BASIC_NACK_METHOD: {
        auto* n = static_cast<amqp_basic_nack_t*>(f->payload.method.decoded);
        settle(n->delivery_tag, n->multiple, Fate::Refused);
        break;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        auto* r = static_cast<amqp_basic_return_t*>(f->payload.method.decoded);
        std::string exchange = textOf(r->exchange), key = textOf(r->routing_key);
        amqp_message_t msg;
        amqp_rpc_reply_t rr = amqp_read_message(impl_->conn, f->channel, &msg, 0);
        if (rr.reply_type != AMQP_RESPONSE_NORMAL) return fail(impl_->replyError(ctx, rr));
        amqp_destroy_message(&msg);
        // The broker returns a message before it confirms it: the earliest unsettled message
        // of that exchange and key is the one.
        for (size_t i = lowest; i < messages.size(); ++i) {
          if (!fates[i] && !returned[i] && messages[i].Exchange == exchange && messages[i].RoutingKey == key) {
            returned[i] = true;
            break;
          }
        }
        break;
      }
      default: break;
    }
    amqp_maybe_release_buffers(impl_->conn);
  }
  std::vector<Fate> out;
  out.reserve(fates.size());
  for (const auto& f : fates) out.push_back(*f);
  return out;
}

Result<std::string> Amqp::Consume(const Context& ctx, const std::string& queue, uint16_t prefetch,
                                  const std::string& tag) {
  VESK_TRY(impl_->usable(ctx));
  auto w = impl_->watch(ctx);
  impl_->bound(ctx, std::chrono::seconds(15));
  amqp_basic_qos(impl_->conn, kChannel, 0, prefetch, 0);
  VESK_TRY(impl_->lastReply(ctx));
  amqp_basic_consume_ok_t* ok = amqp_basic_consume(
      impl_->conn, kChannel, bytesOf(queue), tag.empty() ? amqp_empty_bytes : bytesOf(tag), 0, 0, 0, amqp_empty_table);
  VESK_TRY(impl_->lastReply(ctx));
  if (ok == nullptr) return fail("the broker did not start the consumer");
  return textOf(ok->consumer_tag);
}

Result<std::string> Amqp::ConsumeAcked(const Context& ctx, const std::string& queue) {
  VESK_TRY(impl_->usable(ctx));
  auto w = impl_->watch(ctx);
  impl_->bound(ctx, std::chrono::seconds(15));
  amqp_basic_consume_ok_t* ok =
      amqp_basic_consume(impl_->conn, kChannel, bytesOf(queue), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
  VESK_TRY(impl_->lastReply(ctx));
  if (ok == nullptr) return fail("the broker did not start the consumer");
  return textOf(ok->consumer_tag);
}

void Amqp::KeepReturns(bool on) { impl_->keepReturns = on; }

Result<std::optional<Delivery>> Amqp::Receive(const Context& ctx, Duration wait) {
  VESK_TRY(impl_->usable(ctx));
  auto w = impl_->watch(ctx);
  auto deadline = Context::Clock::now() + wait;
  while (true) {
    if (ctx.done()) return fail(ctx.err());
    auto now = Context::Clock::now();
    timeval tv = timevalOf(std::min<Duration>(kSlice, std::max<Duration>(deadline - now, Duration::zero())));
    amqp_maybe_release_buffers(impl_->conn);
    amqp_envelope_t env;
    amqp_rpc_reply_t r = amqp_consume_message(impl_->conn, &env, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      Delivery d;
      d.ConsumerTag = textOf(env.consumer_tag);
      d.Tag = env.delivery_tag;
      d.Redelivered = env.redelivered;
      d.Exchange = textOf(env.exchange);
      d.RoutingKey = textOf(env.routing_key);
      d.Body = textOf(env.message.body);
      d.Properties = propertiesOf(env.message.properties);
      amqp_destroy_envelope(&env);
      return std::optional<Delivery>(std::move(d));
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) {
      if (Context::Clock::now() >= deadline) return std::optional<Delivery>();
      continue;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      // A frame that is not a delivery: a close is answered and fails; a returned message or a
      // confirm meant for no one here is read and dropped.
      VESK_ASSIGN_OR_RETURN(auto f, impl_->frame(ctx, Context::Clock::now() + kSlice));
      if (f && f->frame_type == AMQP_FRAME_METHOD && f->payload.method.id == AMQP_BASIC_CANCEL_METHOD)
        return fail(ErrConsumerEnded);
      if (f && f->frame_type == AMQP_FRAME_METHOD && f->payload.method.id == AMQP_BASIC_RETURN_METHOD) {
        auto* ret = static_cast<amqp_basic_return_t*>(f->payload.method.decoded);
        Delivery d;
        d.Returned = true;
        d.Exchange = textOf(ret->exchange);
        d.RoutingKey = textOf(ret->routing_key);
        amqp_message_t msg;
        if (amqp_read_message(impl_->conn, f->channel, &msg, 0).reply_type == AMQP_RESPONSE_NORMAL) {
          d.Body = textOf(msg.body);
          d.Properties = propertiesOf(msg.properties);
          amqp_destroy_message(&msg);
          if (impl_->keepReturns) return std::optional<Delivery>(std::move(d));
        }
      }
      continue;
    }
    return fail(impl_->replyError(ctx, r));
  }
}

Status Amqp::Ack(uint64_t tag) {
  if (!impl_->open || !impl_->channelOpen) return fail("the channel to the broker is closed");
  if (int st = amqp_basic_ack(impl_->conn, kChannel, tag, 0); st != AMQP_STATUS_OK) return fail(libraryError(st));
  return {};
}

Status Amqp::Reject(uint64_t tag) {
  if (!impl_->open || !impl_->channelOpen) return fail("the channel to the broker is closed");
  if (int st = amqp_basic_reject(impl_->conn, kChannel, tag, 0); st != AMQP_STATUS_OK) return fail(libraryError(st));
  return {};
}

}  // namespace vesk::link
