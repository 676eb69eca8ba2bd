#include "app/connection.h"

namespace nuvani::app {

bool Connection::begin(std::shared_ptr<engine::Session> s, std::function<void()> cancel, std::shared_ptr<base::Signal> ended) {
    std::lock_guard lock(mu_);
    if (sess_) return false;
    sess_ = std::move(s);
    cancel_ = std::move(cancel);
    ended_ = std::move(ended);
    return true;
}

void Connection::record(const engine::Event& ev, const engine::Session* from, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (from && sess_.get() != from) return;
    if (ev.State == engine::State::Connected && last_.State != engine::State::Connected) since_ = now;
    last_ = ev;
}

std::shared_ptr<base::Signal> Connection::stop() {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    sess_.reset();
    cancel_ = nullptr;
    last_ = engine::Event{};
    return ended_;
}

bool Connection::active() const {
    std::lock_guard lock(mu_);
    return sess_ != nullptr;
}

Connection::View Connection::view() const {
    std::lock_guard lock(mu_);
    return {sess_, last_, since_};
}

std::string Connection::stateName() const {
    std::lock_guard lock(mu_);
    if (!sess_) return IdleState;
    return engine::stateName(last_.State);
}

}  // namespace nuvani::app
