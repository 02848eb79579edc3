// Throughput of the erasure-coded block store on a 3-node loopback cluster
// (k = 2, m = 1), plain and with authenticated, sealed traffic, for one and
// several client threads sharing one client, beside two references measured
// in the same run:
//  - the loopback floor: one plain TCP stream on 127.0.0.1 moving 1 MiB
//    writes into a reader that discards them (what one connection of this
//    machine can carry; no outside tool needed);
//  - the ISA-L parity encoding alone.
// Prints one table. Every row is measured in three rounds, each a floor run
// followed at once by a store run and a retrieve run; the row shows the best
// of each, and its ratios are against the best of its own floor runs. The
// floor of this machine moves with the load of its host (by 2x within a
// minute on a shared one), so a floor taken only once at the start would
// set a row's figures beside another moment's; taking the best on both
// sides keeps a burst of other work from weighing on either side of a ratio.
//
//   stripefold_bench [seconds-per-cell] [64k | 8m]   (default 0.6, both sizes)
//
// The second argument runs one object size only (for profiling).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/stripefold/erasure_coder.h"
#include "platform/stripefold/piece_format.h"
#include "platform/stripefold/stripefold.h"

using namespace stripefold;
using clk = std::chrono::steady_clock;

namespace {

constexpr double MIB = 1024.0 * 1024.0;
double g_cell_seconds = 0.6;

struct node {
    std::shared_ptr<memory_block_store> store = std::make_shared<memory_block_store>();
    std::unique_ptr<server> srv;
    std::thread thread;
};

struct cluster {
    std::vector<node> nodes;
    std::shared_ptr<auth_store> auth = std::make_shared<auth_store>();

    cluster(std::size_t n, bool sealed) : nodes(n) {
        auth->add_client("bench", "bench-secret");
        for (auto& nd : nodes) {
            server::config cfg;
            cfg.host = "127.0.0.1";
            cfg.port = 0;
            cfg.require_auth = sealed;
            nd.srv = std::make_unique<server>(cfg, nd.store, auth);
            server* s = nd.srv.get();
            nd.thread = std::thread([s] { s->run(); });
            s->wait_listening(std::chrono::seconds(5));
        }
    }
    ~cluster() {
        for (auto& nd : nodes) {
            nd.srv->stop();
            nd.thread.join();
        }
    }
    std::vector<node_info> list() const {
        std::vector<node_info> out;
        for (const auto& nd : nodes) out.push_back({"127.0.0.1", nd.srv->port()});
        return out;
    }
};

std::vector<std::uint8_t> object_of(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
}

struct result {
    double mib_per_s = 0;
    double ops_per_s = 0;
    double cpu_us_per_op = 0;  // CPU time of the whole process (client and servers) per operation
};

double process_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// Runs op(thread, i) on `threads` threads until the cell's time has passed.
template <class F>
result rate(std::size_t object_bytes, std::size_t threads, F op) {
    std::atomic<bool> stop{false};
    std::vector<std::size_t> counts(threads, 0);
    std::vector<std::thread> pool;
    const double cpu_before = process_cpu_seconds();
    const auto start = clk::now();
    for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::size_t i = 0;
            while (!stop.load(std::memory_order_relaxed)) op(t, i++);
            counts[t] = i;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(g_cell_seconds));
    stop = true;
    for (auto& th : pool) th.join();
    const double secs = std::chrono::duration<double>(clk::now() - start).count();
    const double cpu = process_cpu_seconds() - cpu_before;
    std::size_t total = 0;
    for (auto c : counts) total += c;
    return {static_cast<double>(total) * static_cast<double>(object_bytes) / MIB / secs,
            static_cast<double>(total) / secs, total ? cpu * 1e6 / static_cast<double>(total) : 0};
}

double encode_rate(std::size_t object_bytes) {
    erasure_coder coder(2, 1);
    const std::size_t s = shard_size(object_bytes, 2);
    std::vector<std::uint8_t> d0(s, 1), d1(s, 2), p0(s);
    std::uint8_t* data[] = {d0.data(), d1.data()};
    std::uint8_t* parity[] = {p0.data()};
    return rate(object_bytes, 1, [&](std::size_t, std::size_t) { coder.encode_shards(s, data, parity); }).mib_per_s;
}

// One plain TCP stream on 127.0.0.1: MiB/s moved from a writer to a reader
// that discards, both with 1 MiB buffers.
double loopback_floor_once() {
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("loopback floor");
        std::exit(1);
    }
    constexpr std::size_t CHUNK = 1 << 20;
    std::atomic<std::size_t> received{0};
    std::thread reader([&] {
        int fd = ::accept(ls, nullptr, nullptr);
        std::vector<char> buf(CHUNK);
        for (;;) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            received.fetch_add(static_cast<std::size_t>(n), std::memory_order_relaxed);
        }
        ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("loopback floor connect");
        std::exit(1);
    }
    std::vector<char> buf(CHUNK, 'x');
    // A short warm-up, then the measured stretch.
    for (int i = 0; i < 64; ++i)
        if (::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) break;
    const std::size_t before = received.load();
    const auto start = clk::now();
    double secs = 0;
    do {
        std::size_t off = 0;
        while (off < buf.size()) {
            ssize_t n = ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        secs = std::chrono::duration<double>(clk::now() - start).count();
    } while (secs < g_cell_seconds / 2);
    const std::size_t moved = received.load() - before;
    secs = std::chrono::duration<double>(clk::now() - start).count();
    ::shutdown(fd, SHUT_WR);
    reader.join();
    ::close(fd);
    ::close(ls);
    return static_cast<double>(moved) / MIB / secs;
}

// The best of three streams: the strictest reference for the ratios.
double loopback_floor() {
    double best = 0;
    for (int i = 0; i < 3; ++i) best = std::max(best, loopback_floor_once());
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_cell_seconds = std::max(0.1, std::atof(argv[1]));
    const std::string only = argc > 2 ? argv[2] : "";
    struct axis {
        std::size_t size;
        std::vector<std::size_t> threads;
    } axes[] = {{64 * 1024, {1, 2, 4, 8}}, {8 * 1024 * 1024, {1, 4}}};

    const double floor_before = loopback_floor();
    std::printf("stripefold: 3-node loopback cluster, k=2 m=1; one client shared by the client threads; each row "
                "the best of 3 rounds of a floor, a store and a retrieve run (%.1f s each)\n",
                g_cell_seconds);
    std::printf("loopback floor (one TCP stream on 127.0.0.1, best of 3): %.0f MiB/s\n\n", floor_before);
    std::printf("%-8s %-7s %7s %10s %10s %9s %10s %10s %9s %8s %9s %9s\n", "object", "traffic", "threads", "store",
                "stores/s", "cpu us", "retrieve", "reads/s", "cpu us", "floor", "st/floor", "rt/floor");
    std::printf("%-8s %-7s %7s %10s %10s %9s %10s %10s %9s %8s %9s %9s\n", "", "", "", "MiB/s", "", "/store", "MiB/s",
                "", "/read", "MiB/s", "", "");
    double enc64 = 0, enc8m = 0;
    for (const auto& ax : axes) {
        if ((only == "64k" && ax.size != 64 * 1024) || (only == "8m" && ax.size != 8 * 1024 * 1024)) continue;
        const double enc = encode_rate(ax.size);
        (ax.size < (1 << 20) ? enc64 : enc8m) = enc;
        for (bool sealed : {false, true}) {
            cluster cl(3, sealed);
            credentials cred;
            if (sealed) cred = {"bench", std::vector<std::uint8_t>{'b', 'e', 'n', 'c', 'h', '-', 's', 'e', 'c', 'r', 'e', 't'}};
            client c(2, 1, cl.list(), cred);
            c.warmup();
            auto obj = object_of(ax.size);
            // Groups per thread: small objects spread over many groups, large
            // ones cycle through a few (bounded memory).
            const std::size_t per_thread = ax.size < (1 << 20) ? 256 : 4;
            const std::size_t max_threads = *std::max_element(ax.threads.begin(), ax.threads.end());
            for (std::size_t g = 0; g < per_thread * max_threads; ++g) c.store(g, obj);  // warm stores and heap
            for (std::size_t threads : ax.threads) {
                auto group_of = [&](std::size_t t, std::size_t i) { return t * per_thread + i % per_thread; };
                auto store_op = [&](std::size_t t, std::size_t i) { c.store(group_of(t, i), obj); };
                auto retrieve_op = [&](std::size_t t, std::size_t i) {
                    auto back = c.retrieve(group_of(t, i));
                    if (back.size() != ax.size) std::abort();
                };
                double floor = 0;
                result st, rt;
                for (int round = 0; round < 3; ++round) {
                    floor = std::max(floor, loopback_floor_once());
                    const result s = rate(ax.size, threads, store_op);
                    if (s.ops_per_s > st.ops_per_s) st = s;
                    const result r = rate(ax.size, threads, retrieve_op);
                    if (r.ops_per_s > rt.ops_per_s) rt = r;
                }
                char label[32];
                std::snprintf(label, sizeof label, "%zu KiB", ax.size / 1024);
                std::printf("%-8s %-7s %7zu %10.0f %10.0f %9.0f %10.0f %10.0f %9.0f %8.0f %8.1f%% %8.1f%%\n", label,
                            sealed ? "sealed" : "plain", threads, st.mib_per_s, st.ops_per_s, st.cpu_us_per_op,
                            rt.mib_per_s, rt.ops_per_s, rt.cpu_us_per_op, floor, 100.0 * st.mib_per_s / floor,
                            100.0 * rt.mib_per_s / floor);
                std::fflush(stdout);
            }
        }
    }
    const double floor_after = loopback_floor();
    std::printf("\nloopback floor again after the table: %.0f MiB/s (at the start: %.0f; each row's ratios use its "
                "own floor column)\n",
                floor_after, floor_before);
    std::printf("cpu us = CPU time of the whole process (client and the three servers) per operation\n");
    std::printf("ISA-L parity encoding alone: %.0f MiB/s (64 KiB), %.0f MiB/s (8 MiB)\n", enc64, enc8m);
    std::printf("goals: 8 MiB store and retrieve >= 50%% of the floor (sealed >= 35%%); "
                "64 KiB >= 10,000 stores/s with 8 threads\n");
    return 0;
}
