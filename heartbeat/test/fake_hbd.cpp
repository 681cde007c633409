#include "fake_hbd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "qv/coding.h"

namespace hbtest {

uint32_t ip(const std::string& dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return a.s_addr;
}

std::vector<uint8_t> encode_config(const Config& c) {
    std::vector<uint8_t> m(20 + 20 * c.adapters.size() + 64 * c.networks.size(), 0);
    qv::put_ne16(&m[0], static_cast<uint16_t>(c.local_node));
    qv::put_ne32(&m[4], static_cast<uint32_t>(c.max_nodes));
    qv::put_ne32(&m[8], static_cast<uint32_t>(c.per_node));
    qv::put_ne32(&m[12], static_cast<uint32_t>(c.adapters.size()));
    qv::put_ne32(&m[16], static_cast<uint32_t>(c.networks.size()));
    size_t at = 20;
    for (const Adapter& a : c.adapters) {
        qv::put_ne32(&m[at], ip(a.address));
        qv::put_ne16(&m[at + 4], static_cast<uint16_t>(a.network));
        memcpy(&m[at + 6], a.type.data(), std::min<size_t>(a.type.size(), 7));
        qv::put_ne32(&m[at + 16], a.number);
        at += 20;
    }
    for (const Network& n : c.networks) {
        memcpy(&m[at], n.name.data(), std::min<size_t>(n.name.size(), 47));
        memcpy(&m[at + 48], n.type.data(), std::min<size_t>(n.type.size(), 15));
        at += 64;
    }
    return m;
}

std::vector<uint8_t> encode_reply(const Reply& r) {
    std::vector<uint8_t> b(108 + r.message.size(), 0);
    qv::put_ne32(&b[0], static_cast<uint32_t>(r.kind));
    for (int i = 0; i < 2; ++i) {
        qv::put_ne32(&b[4 + 4 * i], r.leader_id[i]);
        qv::put_ne32(&b[12 + 4 * i], r.group_id[i]);
    }
    qv::put_ne32(&b[20], static_cast<uint32_t>(r.group_status));
    memcpy(&b[24], r.subscription_name.data(), std::min<size_t>(r.subscription_name.size(), 32));
    qv::put_ne32(&b[56], static_cast<uint32_t>(r.value));
    memcpy(&b[60], r.ffdc_id.data(), std::min<size_t>(r.ffdc_id.size(), 43));
    qv::put_ne32(&b[104], r.sequence);
    if (!r.message.empty()) memcpy(&b[108], r.message.data(), r.message.size());
    return b;
}

namespace {

void* make_segment(const std::string& path, int id, size_t size, int& shmid) {
    key_t k = ftok(path.c_str(), id);
    shmid = shmget(k, size, IPC_CREAT | IPC_EXCL | 0600);
    if (shmid < 0) throw std::runtime_error("shmget " + std::to_string(errno));
    void* p = shmat(shmid, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) throw std::runtime_error("shmat");
    memset(p, 0, size);
    return p;
}

bool read_all(int fd, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void write_all(int fd, const void* buf, size_t n) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

FakeDaemon::FakeDaemon(std::string path, Config config, uint32_t route_nodes)
    : path_(std::move(path)), config_(std::move(config)), route_nodes_(route_nodes) {
    unlink(path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 8) != 0)
        throw std::runtime_error("bind " + path_);
    g_ = static_cast<unsigned char*>(make_segment(path_, 'g', 12, shm_[0]));
    h_ = static_cast<unsigned char*>(make_segment(path_, 'h', route_nodes * 52, shm_[1]));
    sec_ = static_cast<unsigned char*>(make_segment(path_, 'p', 3152, shm_[2]));
    qv::put_ne32(g_ + 4, route_nodes);
    qv::put_ne32(g_ + 8, static_cast<uint32_t>(config_.adapters.size()));
    sem_ = semget(ftok(path_.c_str(), 'i'), 2, IPC_CREAT | IPC_EXCL | 0600);
    if (sem_ < 0) throw std::runtime_error("semget");
    thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    close_client();
    thread_.join();
    close(listen_fd_);
    shmdt(g_);
    shmdt(h_);
    shmdt(sec_);
    for (int id : shm_) shmctl(id, IPC_RMID, nullptr);
    semctl(sem_, 0, IPC_RMID);
    unlink(path_.c_str());
}

void FakeDaemon::on_request(std::function<void(const Request&)> f) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(f);
}

void FakeDaemon::set_config(Config c) {
    std::lock_guard<std::mutex> l(mu_);
    config_ = std::move(c);
}

void FakeDaemon::send(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f(4 + body.size());
    qv::put_ne32(f.data(), static_cast<uint32_t>(body.size()));
    if (!body.empty()) memcpy(f.data() + 4, body.data(), body.size());
    send_raw(f);
}

void FakeDaemon::send_raw(const std::vector<uint8_t>& bytes) {
    int fd = client_fd_;
    if (fd >= 0) write_all(fd, bytes.data(), bytes.size());
}

void FakeDaemon::close_client() {
    int fd = client_fd_.exchange(-1);
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

std::vector<Request> FakeDaemon::wait_requests(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::seconds(60), [&] { return requests_.size() >= n; });
    return requests_;
}

void FakeDaemon::set_sequence(uint32_t seq) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(g_), seq, __ATOMIC_RELEASE);
}

void FakeDaemon::set_route(int node, uint32_t seq, uint16_t hops, uint16_t nonip,
                           const std::vector<uint32_t>& addrs) {
    unsigned char* e = h_ + 52 * node;
    qv::put_ne32(e, seq);
    qv::put_ne16(e + 4, hops);
    qv::put_ne16(e + 6, nonip);
    memset(e + 8, 0, 44);
    for (size_t i = 0; i < addrs.size() && i < 11; ++i) qv::put_ne32(e + 8 + 4 * i, addrs[i]);
}

void FakeDaemon::serve() {
    while (!stop_) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        client_fd_ = fd;
        for (;;) {
            uint32_t n = 0;
            if (!read_all(fd, &n, 4)) break;
            Request r;
            r.frame.resize(n);
            if (n > 0 && !read_all(fd, r.frame.data(), n)) break;
            if (n >= 76) {
                r.kind = static_cast<int32_t>(qv::get_ne32(&r.frame[8]));
                r.len = static_cast<int32_t>(qv::get_ne32(&r.frame[12]));
                r.pid = static_cast<int32_t>(qv::get_ne32(&r.frame[64]));
            }
            if (r.kind == 133) {
                ++config_requests_;
                Reply rep;
                {
                    std::lock_guard<std::mutex> l(mu_);
                    rep.message = encode_config(config_);
                }
                send(encode_reply(rep));
                continue;
            }
            std::function<void(const Request&)> h;
            {
                std::lock_guard<std::mutex> l(mu_);
                requests_.push_back(r);
                h = handler_;
            }
            cv_.notify_all();
            if (h) h(r);
        }
        int expected = fd;
        if (client_fd_.compare_exchange_strong(expected, -1)) close(fd);
    }
}

}  // namespace hbtest
