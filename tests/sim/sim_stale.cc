// sim_stale: a Link between the line and a host script that repeats, delays
// or doubles one of the script's replies.
#include "sim_stale.h"

#include "sim_southp.h"

#include <mutex>
#include <string>
#include <utility>

namespace sim {

namespace {

// What outlives one call: the reply count and the last reply.
struct Shared {
  std::shared_ptr<StaleCount> count;
  std::mutex mu;
  std::string last_reply;
};

// Cuts the engine's bytes into requests.
class Requests {
 public:
  explicit Requests(Framing f) : framing_(f) {}
  // One byte from the engine: true when it ends a request.
  bool take(unsigned char c) {
    if (framing_ == Framing::nova_tcp) return take_tcp(c);
    if (!in_) {
      if (c == STX) {
        in_ = true;
        ended_ = false;
        frame_.assign(1, static_cast<char>(c));
      }
      return false;
    }
    frame_ += static_cast<char>(c);
    if (ended_) {  // the LRC
      in_ = false;
      return true;
    }
    if (c == ETX || c == 0x17) ended_ = true;
    return false;
  }
  const std::string &last() const { return frame_; }

  // Whether `again` is `first` sent again: the same bytes, but for the
  // send time when the request carries one (the LRC then differs too).
  bool same(const std::string &first, const std::string &again) const {
    if (framing_ != Framing::southp) return again == first;
    return southp::timeless(first) == southp::timeless(again);
  }

 private:
  bool take_tcp(unsigned char c) {
    if (!in_) {
      if (c != 0xAA) return false;
      in_ = true;
      frame_.assign(1, static_cast<char>(c));
      return false;
    }
    frame_ += static_cast<char>(c);
    if (frame_.size() < 4) return false;
    const size_t len = static_cast<unsigned char>(frame_[2]) | (static_cast<unsigned char>(frame_[3]) << 8);
    if (frame_.size() < len + 2 || frame_.size() < 5) return false;
    in_ = false;
    return true;
  }

  Framing framing_;
  bool in_ = false, ended_ = false;
  std::string frame_;
};

class StaleLink : public Link {
 public:
  StaleLink(Link &inner, Stale fault, int at, Framing framing, std::shared_ptr<Shared> shared)
      : inner_(inner), fault_(fault), at_(at), requests_(framing), shared_(std::move(shared)) {
    set_call(inner.call());
  }

  void write(std::string_view bytes) override {
    if (!pending_ || bytes.empty()) {
      inner_.write(bytes);
      return;
    }
    // The script's first write after a request: its reply.
    pending_ = false;
    std::string previous;
    {
      std::lock_guard<std::mutex> g(shared_->mu);
      previous = shared_->last_reply;
      shared_->last_reply = std::string(bytes);
    }
    const int n = shared_->count->next_reply();
    if (n != at_ || fault_ == Stale::none) {
      inner_.write(bytes);
      return;
    }
    shared_->count->played();
    const std::string reply(bytes);
    switch (fault_) {
      case Stale::none:
      case Stale::twice: inner_.write(reply + reply); return;
      case Stale::late: inner_.write(previous + reply); return;
      case Stale::resent: {
        const std::string first = requests_.last();
        inner_.send_byte(NAK);
        unsigned char c;
        do {
          if (!inner_.read(&c, kWait)) throw Failure("host: the request did not come again after a NAK");
          received_ += static_cast<char>(c);
        } while (!requests_.take(c));
        if (!requests_.same(first, requests_.last())) throw Failure("host: the resent request differs: " + hex(requests_.last()));
        inner_.write(reply + reply);
        return;
      }
    }
  }

  bool read(unsigned char *c, int ms) override {
    if (!inner_.read(c, ms)) return false;
    received_ += static_cast<char>(*c);
    if (requests_.take(*c)) pending_ = true;
    return true;
  }

  void pause(int ms) override { inner_.pause(ms); }
  void drop() override { inner_.drop(); }
  void cut() override { inner_.cut(); }
  void inject_read_error(int code) override { inner_.inject_read_error(code); }

 private:
  Link &inner_;
  Stale fault_;
  int at_;
  Requests requests_;
  std::shared_ptr<Shared> shared_;
  bool pending_ = false;  // a request came that is not answered yet
};

}  // namespace

const char *stale_name(Stale s) {
  switch (s) {
    case Stale::none: return "none";
    case Stale::twice: return "twice";
    case Stale::late: return "late";
    case Stale::resent: return "resent";
  }
  return "?";
}

Script stale(Script host, Stale fault, int at, std::shared_ptr<StaleCount> count, Framing framing) {
  auto shared = std::make_shared<Shared>();
  shared->count = count ? std::move(count) : std::make_shared<StaleCount>();
  return [host = std::move(host), fault, at, framing, shared](Link &l) {
    StaleLink s(l, fault, at, framing, shared);
    host(s);
  };
}

}  // namespace sim
