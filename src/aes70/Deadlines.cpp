#include "aes70/Deadlines.h"

#include <vector>

namespace aes70 {

std::shared_ptr<Deadlines> Deadlines::create(const boost::asio::any_io_executor& io)
{
    return std::shared_ptr<Deadlines>(new Deadlines(io));
}

Deadlines::Deadlines(const boost::asio::any_io_executor& io)
    : timer_(io)
{
}

Deadlines::~Deadlines() = default;

std::uint64_t Deadlines::add(Clock::time_point at, std::function<void()> expire)
{
    std::lock_guard lock(mutex_);
    const auto id = nextId_++;
    entries_.emplace(std::pair(at, id), std::move(expire));
    times_.emplace(id, at);
    armLocked();
    return id;
}

void Deadlines::remove(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    if (auto time = times_.find(id); time != times_.end()) {
        entries_.erase(std::pair(time->second, id));
        times_.erase(time);
    }
    // The timer stays armed: it finds nothing due when it fires, or the limits added since.
}

void Deadlines::close()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
    times_.clear();
    if (armedFor_) {
        armedFor_.reset();
        ++arming_;
        timer_.cancel();
    }
}

void Deadlines::armLocked()
{
    if (entries_.empty())
        return;
    const auto earliest = entries_.begin()->first.first;
    if (armedFor_ && *armedFor_ <= earliest)
        return; // fires in time for this limit too
    armedFor_ = earliest;
    timer_.expires_at(earliest); // a wait for a later time ends as superseded
    timer_.async_wait([self = shared_from_this(), arming = ++arming_](
                          const boost::system::error_code& ec) { self->fired(ec, arming); });
}

void Deadlines::fired(const boost::system::error_code& ec, std::uint64_t arming)
{
    if (ec)
        return; // superseded by an earlier limit, or closed: nothing to look at
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(mutex_);
        if (arming != arming_)
            return; // superseded or closed after it had already expired
        armedFor_.reset();
        const auto now = Clock::now();
        while (!entries_.empty() && entries_.begin()->first.first <= now) {
            auto entry = entries_.begin();
            times_.erase(entry->first.second);
            due.push_back(std::move(entry->second));
            entries_.erase(entry);
        }
        armLocked();
    }
    for (auto& expire : due)
        expire();
}

} // namespace aes70
