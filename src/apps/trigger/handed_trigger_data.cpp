#include "apps/trigger/handed_trigger_data.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace vireon::apps::trigger {
namespace {

struct Offer {
  std::string text;
  json::Json doc;
};

// The offers of the calls in flight: about one per request thread, each held for one
// CreateExecution.
struct Offers {
  std::mutex mu;
  std::unordered_map<std::string, Offer> by_uid;
};

Offers& HandedOffers() {
  static Offers* offers = new Offers;  // never destroyed: a late request thread may still ask
  return *offers;
}

}  // namespace

HandedTriggerData::HandedTriggerData(std::string uid, std::string text, json::Json doc) : uid_(std::move(uid)) {
  Offers& o = HandedOffers();
  std::lock_guard lock(o.mu);
  o.by_uid.insert_or_assign(uid_, Offer{std::move(text), std::move(doc)});
}

HandedTriggerData::~HandedTriggerData() {
  Offers& o = HandedOffers();
  std::unordered_map<std::string, Offer>::node_type gone;  // freed outside the lock
  std::lock_guard lock(o.mu);
  gone = o.by_uid.extract(uid_);
}

std::optional<json::Json> TakeHandedTriggerData(std::string_view uid, std::string_view text) {
  Offers& o = HandedOffers();
  std::unordered_map<std::string, Offer>::node_type taken;
  {
    std::lock_guard lock(o.mu);
    auto it = o.by_uid.find(std::string(uid));
    if (it == o.by_uid.end() || it->second.text != text) return std::nullopt;
    taken = o.by_uid.extract(it);
  }
  return std::move(taken.mapped().doc);
}

}  // namespace vireon::apps::trigger
