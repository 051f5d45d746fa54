/*
 * Keeps serve's counters and gauges behind one mutex and renders them as Prometheus text. Update
 * methods and the page's reader each take the lock once, so a page shows every family at the same
 * moment. Message counts live in a map from kind to outcome, seeded by the constructor and
 * extended by any new kind that is reported. The two time gauges are worked out when the page is
 * asked for, from time points the update methods leave behind.
 */
#include "link/metrics.h"

#include <fmt/format.h>

namespace vesk::link {

namespace {

const char* nameOf(ServeMetrics::Outcome o) {
  switch (o) {
    case ServeMetrics::Outcome::Taken: return "taken";
    case ServeMetrics::Outcome::Dropped: return "dropped";
    case ServeMetrics::Outcome::SetAside: return "set_aside";
    case ServeMetrics::Outcome::Lost: return "lost";
  }
  // Reached only by a value outside the enumeration. With no default case, a compiler can warn
  // when an outcome is added without its label.
  return "";
}

const char* nameOf(ServeMetrics::Enrolled e) {
  switch (e) {
    case ServeMetrics::Enrolled::Accepted: return "accepted";
    case ServeMetrics::Enrolled::Refused: return "refused";
    case ServeMetrics::Enrolled::TryAgain: return "try_again";
  }
  return "";
}

// A label value as the exposition format writes it: backslash, double quote and line feed escaped.
std::string labelValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The format wants these two lines once per metric name, ahead of its samples, so exposition calls
// this before writing each family.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

ServeMetrics::ServeMetrics() {
  // The kinds serve knows are there from the start, at zero, so a rate over them is never missing.
  for (const char* kind : {"enrolment", "report", "heartbeat", "built", "unknown"})
    for (Outcome o : {Outcome::Taken, Outcome::Dropped, Outcome::SetAside, Outcome::Lost}) messages_[kind][o] = 0;
  for (Enrolled e : {Enrolled::Accepted, Enrolled::Refused, Enrolled::TryAgain}) enrolments_[e] = 0;
}

// An empty kind is counted as "unknown". A kind the constructor did not seed, such as
// "module-moved", gets its row here on first use, holding just the outcome that was seen.
void ServeMetrics::finished(const std::string& kind, Outcome outcome) {
  std::lock_guard lock(mu_);
  ++messages_[kind.empty() ? "unknown" : kind][outcome];
}

void ServeMetrics::enrolled(Enrolled answer) {
  std::lock_guard lock(mu_);
  ++enrolments_[answer];
}

void ServeMetrics::holding(std::size_t n) {
  std::lock_guard lock(mu_);
  held_ = n;
}

void ServeMetrics::storeAway(std::chrono::steady_clock::time_point since) {
  std::lock_guard lock(mu_);
  // Only the first failure of an outage sets the start; later ones leave it alone until storeBack
  // clears it, so the gauge measures the whole outage.
  if (!awaySince_) awaySince_ = since;
}

void ServeMetrics::storeBack() {
  std::lock_guard lock(mu_);
  awaySince_.reset();
}

void ServeMetrics::reportRecorded(std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mu_);
  lastReport_ = at;
}

std::string ServeMetrics::exposition() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (Outcome o : {Outcome::Taken, Outcome::Dropped, Outcome::SetAside, Outcome::Lost}) {
    std::string name = fmt::format("vesk_serve_messages_{}_total", nameOf(o));
    const char* help = o == Outcome::Taken      ? "Messages serve handled and acknowledged, by kind."
                       : o == Outcome::Dropped  ? "Messages serve rejected without handling them, by kind."
                       : o == Outcome::SetAside ? "Reports about a declaration the vesk has moved past, by kind."
                                                : "Messages given up after waiting the whole store window, by kind.";
    family(out, name.c_str(), "counter", help);
    for (const auto& [kind, counts] : messages_) {
      // The method is const, so it looks the outcome up instead of indexing. A kind seen only as
      // taken has no entry for lost, and that sample is written as 0.
      auto it = counts.find(o);
      out += fmt::format("{}{{kind=\"{}\"}} {}\n", name, labelValue(kind), it == counts.end() ? 0 : it->second);
    }
  }
  family(out, "vesk_serve_messages_held", "gauge", "Messages held unacknowledged now until the store answers.");
  out += fmt::format("vesk_serve_messages_held {}\n", held_);
  family(out, "vesk_serve_store_away_seconds", "gauge",
         "Seconds since the inventory store last failed to record, while it has not recorded since; 0 when it is "
         "answering.");
  double away = 0;
  // A steady clock, so a change of the wall clock cannot bend the length of the outage.
  if (awaySince_) away = std::chrono::duration<double>(std::chrono::steady_clock::now() - *awaySince_).count();
  out += fmt::format("vesk_serve_store_away_seconds {:.3f}\n", away);
  family(out, "vesk_serve_enrolments_total", "counter", "Enrolment requests answered, by answer.");
  for (const auto& [e, n] : enrolments_)
    out += fmt::format("vesk_serve_enrolments_total{{answer=\"{}\"}} {}\n", nameOf(e), n);
  family(out, "vesk_serve_last_report_timestamp_seconds", "gauge",
         "When serve last recorded a report, in seconds since the epoch; 0 before the first.");
  double last = 0;
  // Wall-clock time here, since the sample is a date and not a length.
  if (lastReport_) last = std::chrono::duration<double>(lastReport_->time_since_epoch()).count();
  out += fmt::format("vesk_serve_last_report_timestamp_seconds {:.3f}\n", last);
  return out;
}

}  // namespace vesk::link
