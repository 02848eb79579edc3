// Throughput of the erasure-coded block store on a 3-node loopback cluster
// (k = 2, m = 1), plain and with authenticated, sealed traffic, against the
// rate of the Reed-Solomon encoding alone. Prints one table.

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "platform/stripefold/erasure_coder.h"
#include "platform/stripefold/piece_format.h"
#include "platform/stripefold/stripefold.h"

using namespace stripefold;
using clk = std::chrono::steady_clock;

namespace {

constexpr double MIB = 1024.0 * 1024.0;
constexpr double MIN_SECONDS = 0.6;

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

// Runs op until MIN_SECONDS have passed; returns MiB/s of object bytes.
template <class F>
double rate(std::size_t object_bytes, F op) {
    std::size_t count = 0;
    auto start = clk::now();
    double secs = 0;
    do {
        op(count++);
        secs = std::chrono::duration<double>(clk::now() - start).count();
    } while (secs < MIN_SECONDS);
    return static_cast<double>(count) * static_cast<double>(object_bytes) / MIB / secs;
}

double encode_rate(std::size_t object_bytes) {
    erasure_coder coder(2, 1);
    const std::size_t s = shard_size(object_bytes, 2);
    std::vector<std::uint8_t> d0(s, 1), d1(s, 2), p0(s);
    std::uint8_t* data[] = {d0.data(), d1.data()};
    std::uint8_t* parity[] = {p0.data()};
    return rate(object_bytes, [&](std::size_t) { coder.encode_shards(s, data, parity); });
}

}  // namespace

int main() {
    const std::size_t sizes[] = {64 * 1024, 8 * 1024 * 1024};
    std::printf("stripefold: 3-node loopback cluster, k=2 m=1, one client thread, MiB/s of object bytes\n\n");
    std::printf("%-8s %-7s %10s %10s %10s %12s %12s\n", "object", "traffic", "store", "retrieve", "encode", "store/enc",
                "retr/enc");
    for (std::size_t size : sizes) {
        const double enc = encode_rate(size);
        for (bool sealed : {false, true}) {
            cluster cl(3, sealed);
            credentials cred;
            if (sealed) cred = {"bench", std::vector<std::uint8_t>{'b', 'e', 'n', 'c', 'h', '-', 's', 'e', 'c', 'r', 'e', 't'}};
            client c(2, 1, cl.list(), cred);
            c.warmup();
            auto obj = object_of(size);
            const std::size_t groups = size < (1 << 20) ? 512 : 8;
            for (std::size_t g = 0; g < groups; ++g) c.store(g, obj);  // warm the stores and the heap
            double st = rate(size, [&](std::size_t i) { c.store(i % groups, obj); });
            double rt = rate(size, [&](std::size_t i) {
                auto back = c.retrieve(i % groups);
                if (back.size() != size) std::abort();
            });
            char label[32];
            std::snprintf(label, sizeof label, "%zu KiB", size / 1024);
            std::printf("%-8s %-7s %10.0f %10.0f %10.0f %11.1f%% %11.1f%%\n", label, sealed ? "sealed" : "plain", st,
                        rt, enc, 100.0 * st / enc, 100.0 * rt / enc);
        }
    }
    std::printf("\nencode = ISA-L parity encoding alone (the ceiling); ratios = throughput / encode rate\n");
    return 0;
}
