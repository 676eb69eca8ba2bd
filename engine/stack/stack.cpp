#include "engine/stack/stack.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "platform/random.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6_frag.h"
#include "lwip/ip.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/stats.h"
#include "lwip/tcp.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

namespace nuvani::engine::stack {
namespace {

// At most this many packets are taken from the device per wake-up before other work of the loop
// gets a turn.
constexpr int kReadBatch = 256;
// lwIP's timers (retransmission, delayed ACKs, TIME-WAIT) are checked this often.
constexpr auto kTimerTick = std::chrono::milliseconds(50);
// Per association; beyond this the newest datagrams are dropped, as a full socket buffer would.
constexpr std::size_t kUdpQueueBytes = 1 << 20;
// tcp_write takes at most this many bytes per call (its length is 16 bits).
constexpr std::size_t kWriteChunk = 0xffff;
// A packet that fills less than half its read buffer is copied into a buffer of its own size,
// so that a window full of small packets does not pin a full-MTU buffer each.
constexpr std::size_t kCopyBelowShare = 2;
// The least window a flow is given back, and the least it may hold for its application, however
// full the budget is: enough to keep every flow moving.
constexpr std::size_t kFloorWindow = 8 * 1024;

// Every byte the stack holds or has promised to hold for flows: received from applications and
// not yet relayed, the windows still open to them (what they may send without asking), and
// written to applications and not yet acknowledged by them. Below half the budget each flow may
// hold its full window each way; above that the share shrinks linearly, to the floor at the
// budget. Loop thread only, but read by statistics from anywhere.
struct bufferBudget {
    std::atomic<std::size_t> limit{kDefaultBufferBudget};
    std::atomic<std::size_t> used{0};

    std::size_t share(std::size_t full) const {
        std::size_t lim = limit.load(std::memory_order_relaxed), u = used.load(std::memory_order_relaxed);
        if (u <= lim / 2) return full;
        if (u >= lim) return kFloorWindow;
        // From `full` at half the budget down to the floor at all of it.
        double left = static_cast<double>(lim - u) / static_cast<double>(lim - lim / 2);
        return std::max(kFloorWindow, static_cast<std::size_t>(static_cast<double>(full) * left));
    }
    void add(std::size_t n) { used.fetch_add(n, std::memory_order_relaxed); }
    void sub(std::size_t n) { used.fetch_sub(n, std::memory_order_relaxed); }
};
bufferBudget g_budget;

Endpoint endpointOf(const ip_addr_t& a, u16_t port) {
    Endpoint e;
    e.port = port;
    if (IP_IS_V4_VAL(a)) {
        std::memcpy(e.addr, &ip_2_ip4(&a)->addr, 4);
        e.len = 4;
    } else {
        std::memcpy(e.addr, ip_2_ip6(&a)->addr, 16);
        e.len = 16;
    }
    return e;
}

void ipOf(const Endpoint& e, ip_addr_t& out) {
    if (e.len == 4) {
        IP_ADDR4(&out, e.addr[0], e.addr[1], e.addr[2], e.addr[3]);
    } else {
        std::uint32_t w[4];
        std::memcpy(w, e.addr, 16);
        IP_ADDR6(&out, w[0], w[1], w[2], w[3]);
    }
}

std::string udpKey(const Endpoint& local, const Endpoint& remote) {
    std::string k;
    k.reserve(40);
    k.append(reinterpret_cast<const char*>(local.addr), local.len);
    k.append(reinterpret_cast<const char*>(&local.port), 2);
    k.append(reinterpret_cast<const char*>(remote.addr), remote.len);
    k.append(reinterpret_cast<const char*>(&remote.port), 2);
    return k;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Signal

asio::awaitable<void> Signal::wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// ---------------------------------------------------------------------------------------------
// The lwIP side of the stack: one netif, the catch-all listener and UDP pcb.

struct Stack::Impl {
    netif nif{};
    tcp_pcb* listener = nullptr;
    udp_pcb* udpAny = nullptr;
    std::vector<std::uint8_t> spare;  // reused read buffer for small packets
};

namespace {

platform::TunDevice* g_dev = nullptr;
// Connections that owe an ACK for data of the current read batch (loop thread only).
std::vector<TcpConn*> g_ackLater;
// Connections whose window the budget held back; the timer gives it back once there is room
// (loop thread only).
std::vector<TcpConn*> g_withheld;

err_t writeOut(struct netif*, struct pbuf* p) {
    std::span<const std::uint8_t> parts[64];
    std::size_t n = 0;
    for (pbuf* q = p; q != nullptr && q->len > 0; q = q->next) {
        if (n == std::size(parts)) break;
        parts[n++] = {static_cast<const std::uint8_t*>(q->payload), q->len};
    }
    if (g_dev == nullptr || g_dev->Write({parts, n})) {
        LINK_STATS_INC(link.err);
    } else {
        LINK_STATS_INC(link.xmit);
    }
    // A dropped packet is the link's loss; TCP retransmits it.
    return ERR_OK;
}

err_t output4(struct netif* n, struct pbuf* p, const ip4_addr_t*) { return writeOut(n, p); }
err_t output6(struct netif* n, struct pbuf* p, const ip6_addr_t*) { return writeOut(n, p); }

err_t netifInit(struct netif* n) {
    n->name[0] = 'n';
    n->name[1] = 'v';
    n->output = output4;
    n->output_ip6 = output6;
    n->flags = NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

}  // namespace

struct TcpCallbacks {
    static err_t recv(void* arg, tcp_pcb*, pbuf* p, err_t err) {
        auto* c = static_cast<TcpConn*>(arg);
        if (c == nullptr) {
            if (p) pbuf_free(p);
            return ERR_OK;
        }
        if (p == nullptr || err != ERR_OK) {
            c->finRecv_ = true;
            if (p) pbuf_free(p);
        } else {
            c->in_.push_back(p);
            c->queued_ += p->tot_len;
            // Bytes that filled the promised window were counted with it.
            if (c->queued_ > c->exposure_) {
                g_budget.add(c->queued_ - c->exposure_);
                c->exposure_ = c->queued_;
            }
            // lwIP acknowledges every second segment at once. Within one batch read from the
            // device, a single ACK for all of it does the same job with one write instead of
            // one per two segments; it is sent when the batch ends.
            if (c->pcb_ != nullptr && (c->pcb_->flags & TF_ACK_NOW) != 0) {
                tcp_clear_flags(c->pcb_, TF_ACK_NOW);
                tcp_set_flags(c->pcb_, TF_ACK_DELAY);
                if (!c->ackLater_) {
                    c->ackLater_ = true;
                    g_ackLater.push_back(c);
                }
            }
        }
        c->readable_.notify();
        return ERR_OK;
    }
    // The ACKs owed at the end of a read batch. Nothing of the relay runs during a batch, so
    // every connection listed is still alive; one that failed meanwhile has no pcb.
    static void flushAcks() {
        for (TcpConn* c : g_ackLater) {
            c->ackLater_ = false;
            if (c->pcb_ != nullptr && (c->pcb_->flags & TF_ACK_DELAY) != 0) {
                tcp_ack_now(c->pcb_);
                tcp_output(c->pcb_);
            }
        }
        g_ackLater.clear();
    }
    static err_t sent(void* arg, tcp_pcb*, u16_t len) {
        if (auto* c = static_cast<TcpConn*>(arg)) {
            std::size_t n = std::min<std::size_t>(len, c->sendHeld_);
            c->sendHeld_ -= n;
            g_budget.sub(n);
            c->writable_.notify();
        }
        return ERR_OK;
    }
    static void error(void* arg, err_t) {
        // lwIP has freed the pcb already, and with it whatever was still to be sent.
        if (auto* c = static_cast<TcpConn*>(arg)) {
            c->release();
            c->pcb_ = nullptr;
            c->readable_.notify();
            c->writable_.notify();
        }
    }
};

// ---------------------------------------------------------------------------------------------
// TcpConn

TcpConn::TcpConn(asio::any_io_executor ex, tcp_pcb* pcb, std::uint64_t id_)
    : id(id_), pcb_(pcb), readable_(ex), writable_(ex) {
    local = endpointOf(pcb->local_ip, pcb->local_port);
    remote = endpointOf(pcb->remote_ip, pcb->remote_port);
    tcp_arg(pcb, this);
    tcp_recv(pcb, TcpCallbacks::recv);
    tcp_sent(pcb, TcpCallbacks::sent);
    tcp_err(pcb, TcpCallbacks::error);
    tcp_nagle_disable(pcb);
    // A new flow while the budget is tight starts with a smaller window. The handshake told the
    // application 65,535 bytes (a SYN's window is never scaled), so that much stays; lwIP keeps
    // the edge it believes announced, which must move with it.
    std::size_t share = std::max<std::size_t>(g_budget.share(TCP_WND), 0xffff);
    if (share < pcb->rcv_wnd && pcb->rcv_ann_right_edge == pcb->rcv_nxt + pcb->rcv_ann_wnd) {
        withheld_ = pcb->rcv_wnd - share;
        g_withheld.push_back(this);
        pcb->rcv_wnd = pcb->rcv_ann_wnd = static_cast<tcpwnd_size_t>(share);
        pcb->rcv_ann_right_edge = pcb->rcv_nxt + pcb->rcv_ann_wnd;
    }
    exposure_ = pcb->rcv_wnd;
    g_budget.add(exposure_);
}

void TcpConn::release() {
    if (withheld_ > 0) {
        withheld_ = 0;
        std::erase(g_withheld, this);
    }
    g_budget.sub(sendHeld_);
    sendHeld_ = 0;
    g_budget.sub(exposure_ - queued_);
    exposure_ = queued_;
}

TcpConn::~TcpConn() {
    if (pcb_) abort();
    if (ackLater_) std::erase(g_ackLater, this);
    if (withheld_ > 0) std::erase(g_withheld, this);
    for (pbuf* p : in_) pbuf_free(p);
    g_budget.sub(exposure_);
}

asio::awaitable<void> TcpConn::waitReadable(std::size_t beyond) {
    while (queued_ <= beyond && !finRecv_ && pcb_ != nullptr) {
        co_await readable_.wait();
        // Cancelled, as the losing side of an `||` is once the other side is done: return now.
        // Waiting again would make asio end this coroutine with an exception, which costs a
        // flow's opening more than the rest of its work on the loop.
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
}

std::size_t TcpConn::peek(std::size_t max, std::vector<asio::const_buffer>& out, std::size_t from) const {
    out.clear();
    std::size_t total = 0, skip = offset_ + from;
    for (pbuf* p : in_) {
        for (pbuf* q = p; q != nullptr && total < max; q = q->next) {
            if (skip >= q->len) {
                skip -= q->len;
                continue;
            }
            std::size_t n = std::min<std::size_t>(q->len - skip, max - total);
            out.emplace_back(static_cast<const std::uint8_t*>(q->payload) + skip, n);
            total += n;
            skip = 0;
        }
        if (total >= max) break;
    }
    return total;
}

void TcpConn::consume(std::size_t n) {
    n = std::min(n, queued_);
    queued_ -= n;
    std::size_t left = n;
    while (left > 0 && !in_.empty()) {
        pbuf* p = in_.front();
        std::size_t avail = p->tot_len - offset_;
        if (left < avail) {
            offset_ += left;
            left = 0;
        } else {
            left -= avail;
            offset_ = 0;
            in_.pop_front();
            pbuf_free(p);
        }
    }
    g_budget.sub(n);
    exposure_ -= n;
    if (pcb_ == nullptr) return;
    giveWindow(n);
}

// The window given back: all that left, unless the budget is tight, when the flow's window (what
// it holds plus what it may still send) is kept to its share, never below the floor. Window held
// back earlier is given back as the budget allows.
//
// What the budget guarantees each flow: at least the floor's worth of window (8 KiB), announced
// as soon as it is open; a window held back is given back within one timer tick (50 ms) of room
// returning, whether or not the flow's application sends meanwhile.
void TcpConn::giveWindow(std::size_t n) {
    std::size_t owed = n + withheld_;
    std::size_t want = g_budget.share(TCP_WND);
    std::size_t held = queued_ + pcb_->rcv_wnd;
    std::size_t grant = held + owed <= want ? owed : (want > held ? want - held : 0);
    if (pcb_->rcv_wnd + grant < kFloorWindow) grant = std::min(owed, kFloorWindow - pcb_->rcv_wnd);
    bool wasWithheld = withheld_ > 0;
    withheld_ = owed - grant;
    if (withheld_ > 0 && !wasWithheld) g_withheld.push_back(this);
    if (withheld_ == 0 && wasWithheld) std::erase(g_withheld, this);
    if (grant == 0) return;
    exposure_ += grant;
    g_budget.add(grant);
    while (grant > 0) {
        auto k = static_cast<u16_t>(std::min<std::size_t>(grant, 0xffff));
        tcp_recved(pcb_, k);
        grant -= k;
    }
    // lwIP announces a grown window only once it grew by a quarter of the full window (512 KiB),
    // which a flow held to its share never reaches: the sender would sit at a zero window until
    // its persist probe. Announce by the flow's own measure instead: a quarter of the window it is
    // held to now, or one segment when that is less.
    auto pending = static_cast<std::int32_t>(pcb_->rcv_nxt + pcb_->rcv_ann_wnd - pcb_->rcv_ann_right_edge);
    std::size_t threshold = std::max<std::size_t>(std::min<std::size_t>(std::max(want, kFloorWindow) / 4, TCP_WND_UPDATE_THRESHOLD), pcb_->mss);
    if (pending > 0 && static_cast<std::size_t>(pending) >= threshold) {
        tcp_ack_now(pcb_);
        tcp_output(pcb_);
    }
}

void TcpConn::reopenWithheld() {
    if (g_withheld.empty() || g_budget.share(TCP_WND) <= kFloorWindow) return;
    // giveWindow takes a flow off the list once it has all its window back.
    std::vector<TcpConn*> now = g_withheld;
    for (TcpConn* c : now) {
        if (c->pcb_ != nullptr) c->giveWindow(0);
    }
}

asio::awaitable<void> TcpConn::waitWritable() {
    while (pcb_ != nullptr && writable() == 0) co_await writable_.wait();
}

std::size_t TcpConn::writable() const {
    if (pcb_ == nullptr) return 0;
    // Each write makes segments; keep room for a full chunk's worth of them.
    if (tcp_sndqueuelen(pcb_) + 64 >= TCP_SND_QUEUELEN) return 0;
    // Unacknowledged bytes count against the budget: a flow whose application stopped reading
    // holds no more than its share.
    std::size_t share = g_budget.share(TCP_SND_BUF);
    std::size_t room = share > sendHeld_ ? share - sendHeld_ : 0;
    return std::min<std::size_t>(tcp_sndbuf(pcb_), room);
}

std::size_t TcpConn::write(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (pcb_ != nullptr && done < data.size()) {
        std::size_t room = writable();
        std::size_t n = std::min({data.size() - done, room, kWriteChunk});
        if (n == 0) break;
        u8_t flags = TCP_WRITE_FLAG_COPY;
        if (done + n < data.size()) flags |= TCP_WRITE_FLAG_MORE;
        if (tcp_write(pcb_, data.data() + done, static_cast<u16_t>(n), flags) != ERR_OK) break;
        done += n;
        sendHeld_ += n;
        g_budget.add(n);
    }
    return done;
}

void TcpConn::flush() {
    if (pcb_) tcp_output(pcb_);
}

void TcpConn::shutdownWrite() {
    if (pcb_ == nullptr) return;
    if (tcp_shutdown(pcb_, 0, 1) != ERR_OK) {
        abort();
        return;
    }
    tcp_output(pcb_);
}

void TcpConn::detach() {
    // What lwIP still holds to send is its own from here (sent after a close, or freed), and no
    // window is open any more.
    release();
    if (ackLater_) {
        ackLater_ = false;
        std::erase(g_ackLater, this);
    }
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
}

void TcpConn::close() {
    if (pcb_ == nullptr) return;
    tcp_pcb* pcb = pcb_;
    detach();
    pcb_ = nullptr;
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    readable_.notify();
    writable_.notify();
}

void TcpConn::abort() {
    if (pcb_ == nullptr) return;
    tcp_pcb* pcb = pcb_;
    detach();
    pcb_ = nullptr;
    tcp_abort(pcb);
    readable_.notify();
    writable_.notify();
}

// ---------------------------------------------------------------------------------------------
// UdpConn

UdpConn::UdpConn(asio::any_io_executor ex, Stack& stack, std::uint64_t id_) : id(id_), stack_(&stack), readable_(ex) {}

UdpConn::~UdpConn() {
    close();
}

void UdpConn::push(pbuf* p) {
    if (closed_ || queuedBytes_ + p->tot_len > kUdpQueueBytes) {
        pbuf_free(p);
        return;
    }
    in_.push_back(p);
    queuedBytes_ += p->tot_len;
    readable_.notify();
}

asio::awaitable<void> UdpConn::waitReadable() {
    while (in_.empty() && !closed_) {
        co_await readable_.wait();
        // As in TcpConn::waitReadable: a DNS association ends its wait this way with every answer.
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
}

std::size_t UdpConn::pop(std::span<std::uint8_t> buf) {
    if (in_.empty()) return 0;
    pbuf* p = in_.front();
    in_.pop_front();
    queuedBytes_ -= p->tot_len;
    std::size_t n = pbuf_copy_partial(p, buf.data(), static_cast<u16_t>(std::min<std::size_t>(buf.size(), 0xffff)), 0);
    pbuf_free(p);
    return n;
}

base::Error UdpConn::send(std::span<const std::uint8_t> data) {
    if (closed_ || stack_ == nullptr || stack_->closed_) return base::Error::New("udp association closed");
    if (data.size() > 0xffff - 8) return base::errorf("udp datagram of %d bytes is too large", data.size());
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
    if (p == nullptr) return base::Error::New("udp send: out of memory");
    if (!data.empty()) pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
    ip_addr_t src, dst;
    ipOf(local, src);
    ipOf(remote, dst);
    // The catch-all pcb answers from whatever the application addressed: borrow its port for
    // this one datagram (the loop runs nothing else meanwhile).
    udp_pcb* pcb = stack_->impl_->udpAny;
    pcb->local_port = local.port;
    err_t err = udp_sendto_if_src(pcb, p, &dst, remote.port, &stack_->impl_->nif, &src);
    pcb->local_port = 0;
    pbuf_free(p);
    if (err != ERR_OK) return base::errorf("udp send: lwIP error %d", static_cast<int>(err));
    return {};
}

void UdpConn::close() {
    if (closed_) return;
    closed_ = true;
    for (pbuf* p : in_) pbuf_free(p);
    in_.clear();
    queuedBytes_ = 0;
    if (stack_) stack_->forget(this);
    readable_.notify();
}

// ---------------------------------------------------------------------------------------------
// Stack

namespace {

struct Glue {
    static err_t accept(void* arg, tcp_pcb* pcb, err_t err);
    static void udpRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port);
};

}  // namespace

struct StackAccess {
    static err_t accept(Stack* s, tcp_pcb* pcb);
    static void udp(Stack* s, pbuf* p, const ip_addr_t* addr, u16_t port);
};

base::Result<std::unique_ptr<Stack>> Stack::Create(asio::io_context& loop, platform::TunDevice& dev, Handler& h) {
    static std::once_flag once;
    std::call_once(once, [] {
        std::uint64_t seed = 0;
        // Without the secure source lwIP still starts, from a fixed seed.
        (void)platform::secureRandom({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
        nuvani_lwip_seed(seed);
        lwip_init();
    });
    if (g_dev != nullptr) return base::Error::New("create stack: a stack is running already");

    std::unique_ptr<Stack> s(new Stack(loop, dev, h));
    Impl& im = *s->impl_;
    ip4_addr_t addr, mask, gw;
    // The stack's own IPv4 address sits next to the adapter's; every other address is answered
    // through the any-address acceptance.
    IP4_ADDR(&addr, 198, 18, 0, 2);
    IP4_ADDR(&mask, 255, 255, 0, 0);
    IP4_ADDR(&gw, 0, 0, 0, 0);
    if (netif_add(&im.nif, &addr, &mask, &gw, s.get(), netifInit, ip_input) == nullptr)
        return base::Error::New("create stack: netif_add failed");
    // netif_add copied the MTU into the IPv6 one while it was still 0; IPv6 would then neither
    // size its segments nor fragment its datagrams to the device.
    im.nif.mtu = static_cast<u16_t>(std::min<std::uint32_t>(dev.MTU(), 0xffff));
#if LWIP_IPV6 && LWIP_ND6_ALLOW_RA_UPDATES
    im.nif.mtu6 = im.nif.mtu;
#endif
    ip6_addr_t a6;
    IP6_ADDR(&a6, PP_HTONL(0xfd004e56), 0, 0, PP_HTONL(2));
    s8_t idx = 0;
    netif_add_ip6_address(&im.nif, &a6, &idx);
    if (idx >= 0) netif_ip6_addr_set_state(&im.nif, idx, IP6_ADDR_PREFERRED);
    netif_set_default(&im.nif);
    netif_set_link_up(&im.nif);
    netif_set_up(&im.nif);

    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == nullptr || tcp_bind(pcb, IP_ANY_TYPE, 0) != ERR_OK) {
        if (pcb) tcp_close(pcb);
        netif_remove(&im.nif);
        return base::Error::New("create stack: cannot make the listener");
    }
    im.listener = tcp_listen(pcb);
    if (im.listener == nullptr) {
        netif_remove(&im.nif);
        return base::Error::New("create stack: cannot listen");
    }
    tcp_arg(im.listener, s.get());
    tcp_accept(im.listener, Glue::accept);
    tcp_any_listen_pcb = reinterpret_cast<tcp_pcb_listen*>(im.listener);

    im.udpAny = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (im.udpAny == nullptr) {
        tcp_any_listen_pcb = nullptr;
        tcp_close(im.listener);
        netif_remove(&im.nif);
        return base::Error::New("create stack: cannot make the UDP catch-all");
    }
    udp_recv(im.udpAny, Glue::udpRecv, s.get());
    udp_any_pcb = im.udpAny;

    g_dev = &dev;
    s->readTun();
    s->armTimer();
    return s;
}

Stack::Stack(asio::io_context& loop, platform::TunDevice& dev, Handler& h)
    : loop_(loop), dev_(dev), handler_(h), impl_(std::make_unique<Impl>()), tun_(loop, dev.Handle()), timer_(loop) {}

Stack::~Stack() { Close(); }

void Stack::Close() {
    if (closed_) return;
    closed_ = true;
    tun_.cancel();
    timer_.cancel();
    Impl& im = *impl_;
    tcp_any_listen_pcb = nullptr;
    udp_any_pcb = nullptr;
    if (im.listener) tcp_close(im.listener);
    im.listener = nullptr;
    // Every connection still open is reset; its flow sees the failure through the error callback.
    while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
    if (im.udpAny) udp_remove(im.udpAny);
    im.udpAny = nullptr;
    for (auto& [k, w] : udp_) {
        if (auto c = w.lock()) {
            c->stack_ = nullptr;
            c->close();
        }
    }
    udp_.clear();
    netif_remove(&im.nif);
    // lwIP keeps fragments awaiting reassembly in lists of its own, which outlive this stack and
    // are aged only by its timers. Run their ages out now, with no interface left to send a
    // "time exceeded" on, so a closed stack holds no packet buffers.
    for (int i = 0; i <= std::max(IP_REASS_MAXAGE, IPV6_REASS_MAXAGE); ++i) {
        ip_reass_tmr();
        ip6_reass_tmr();
    }
    g_dev = nullptr;
}

void Stack::readTun() {
    tun_.asyncWait([this](std::error_code ec) {
        if (ec || closed_) return;
        std::size_t cap = dev_.MTU() + 64;
        for (int i = 0; i < kReadBatch && !closed_; ++i) {
            pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(std::min<std::size_t>(cap, 0xffff)), PBUF_RAM);
            if (p == nullptr) break;
            auto r = dev_.Read({static_cast<std::uint8_t*>(p->payload), p->len});
            if (!r || *r == 0) {
                pbuf_free(p);
                break;
            }
            std::size_t n = *r;
            if (n * kCopyBelowShare < cap) {
                pbuf* small = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(n), PBUF_RAM);
                if (small == nullptr) {
                    pbuf_free(p);
                    break;
                }
                std::memcpy(small->payload, p->payload, n);
                pbuf_free(p);
                p = small;
            } else {
                pbuf_realloc(p, static_cast<u16_t>(n));
            }
            LINK_STATS_INC(link.recv);
            // Echo requests go to the handler (through the phone), never to lwIP, which would
            // answer them at once for any address.
            EchoRequest echo;
            auto verdict = classifyEcho({static_cast<const std::uint8_t*>(p->payload), p->len}, echo);
            if (verdict != EchoVerdict::NotEcho) {
                pbuf_free(p);
                if (verdict == EchoVerdict::Echo) handler_.HandleEcho(std::move(echo));
                continue;
            }
            if (impl_->nif.input(p, &impl_->nif) != ERR_OK) pbuf_free(p);
        }
        TcpCallbacks::flushAcks();
        if (!closed_) readTun();
    });
}

void SetBufferBudget(std::size_t bytes) { g_budget.limit.store(bytes, std::memory_order_relaxed); }
std::size_t BufferedBytes() { return g_budget.used.load(std::memory_order_relaxed); }

void Stack::SendEchoReply(const EchoRequest& req, std::span<const std::uint8_t> payload) {
    if (closed_) return;
    auto packet = echoReply(req, payload);
    std::span<const std::uint8_t> parts[1] = {packet};
    if (dev_.Write({parts, 1})) {
        LINK_STATS_INC(link.err);
    } else {
        LINK_STATS_INC(link.xmit);
    }
}

void Stack::armTimer() {
    timer_.expires_after(kTimerTick);
    timer_.async_wait([this](std::error_code ec) {
        if (ec || closed_) return;
        sys_check_timeouts();
        TcpCallbacks::flushAcks();
        TcpConn::reopenWithheld();
        armTimer();
    });
}

void Stack::forget(UdpConn* c) {
    auto it = udp_.find(udpKey(c->local, c->remote));
    if (it != udp_.end()) {
        auto sp = it->second.lock();
        if (!sp || sp.get() == c) udp_.erase(it);
    }
}

namespace {

err_t Glue::accept(void* arg, tcp_pcb* pcb, err_t err) {
    if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
    return StackAccess::accept(static_cast<Stack*>(arg), pcb);
}

void Glue::udpRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
    StackAccess::udp(static_cast<Stack*>(arg), p, addr, port);
}

}  // namespace

err_t StackAccess::accept(Stack* s, tcp_pcb* pcb) {
    auto conn = std::make_shared<TcpConn>(s->loop_.get_executor(), pcb, s->nextId_++);
    s->handler_.HandleTCP(std::move(conn));
    return ERR_OK;
}

void StackAccess::udp(Stack* s, pbuf* p, const ip_addr_t* addr, u16_t port) {
    s->onUdp(p, addr, port);
}

void Stack::onUdp(pbuf* p, const void* srcAddr, std::uint16_t srcPort) {
    Endpoint local = endpointOf(*ip_current_dest_addr(), udp_current_dest_port);
    Endpoint remote = endpointOf(*static_cast<const ip_addr_t*>(srcAddr), srcPort);
    std::string key = udpKey(local, remote);
    auto it = udp_.find(key);
    std::shared_ptr<UdpConn> c;
    if (it != udp_.end()) c = it->second.lock();
    if (c) {
        c->push(p);
        return;
    }
    c = std::make_shared<UdpConn>(loop_.get_executor(), *this, nextId_++);
    c->local = local;
    c->remote = remote;
    udp_[key] = c;
    c->push(p);
    handler_.HandleUDP(std::move(c));
}

Counters Stack::counters() {
    // Which lwIP counter feeds each of the thirteen places of the "stack" line:
    //  nic rx       link.recv        packets the netif handed to IP (counted by our TUN reader)
    //  tx           link.xmit        packets written to the TUN device
    //  ip rcv       ip.recv + ip6.recv
    //  delivered    mib2.ipindelivers (IPv4) + ip6.recv - ip6.drop; lwIP's IPv6 layer has no
    //               delivery counter of its own, so IPv6 counts what it did not drop
    //  badDst       mib2.ipinaddrerrors (IPv4 source/destination address errors)
    //  malformed    ip.lenerr + ip.chkerr + ip.proterr + ip6.lenerr + ip6.chkerr + ip6.proterr
    //  outErr       link.err (TUN writes that failed) + ip.rterr + ip6.rterr (no route out)
    //  tcp segIn    tcp.recv         segments that reached TCP input
    //  segOut       tcp.xmit
    //  inErr        tcp.chkerr + tcp.lenerr + tcp.proterr
    //  fwdDrop      tcp.memerr       connection attempts dropped for want of a PCB
    //  udp in       udp.recv
    //  unknownPort  udp.proterr      datagrams no pcb claimed (none while the catch-all is up)
    const stats_& st = lwip_stats;
    Counters c;
    c.nicRx = st.link.recv;
    c.nicTx = st.link.xmit;
    c.ipRcv = st.ip.recv + st.ip6.recv;
    c.delivered = st.mib2.ipindelivers + (st.ip6.recv >= st.ip6.drop ? st.ip6.recv - st.ip6.drop : 0);
    c.badDst = st.mib2.ipinaddrerrors;
    c.malformed = st.ip.lenerr + st.ip.chkerr + st.ip.proterr + st.ip6.lenerr + st.ip6.chkerr + st.ip6.proterr;
    c.outErr = st.link.err + st.ip.rterr + st.ip6.rterr;
    c.tcpSegIn = st.tcp.recv;
    c.tcpSegOut = st.tcp.xmit;
    c.tcpInErr = st.tcp.chkerr + st.tcp.lenerr + st.tcp.proterr;
    c.fwdDrop = st.tcp.memerr;
    c.udpIn = st.udp.recv;
    c.unknownPort = st.udp.proterr;
    return c;
}

}  // namespace nuvani::engine::stack
