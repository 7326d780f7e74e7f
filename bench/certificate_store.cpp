// Listing the user's certificate store, which the identity chooser waits for,
// with NSS databases of 100 and 1,000 identities (P-256 keys, one certificate
// each) made here. Prints, for each size, the store's listing and the keychain
// provider's findIdentities (the listing plus each certificate's decoding and
// log line), without filters and with the validity check and a key-usage
// filter as a signing service asks, each the fastest of a few runs, and the
// ratios of the two sizes. Goal: linear (1,000 within 12x of 100), 1,000
// listed in under 300 ms.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "certificates/SigningProviderKeychain.h"
#include "platform/CertificateStore.h"
#include "tests/fixtures/NssDatabase.h"
#include "tests/fixtures/TestPki.h"

using namespace qb::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 9;

struct Figures {
    double firstListing = 0;  // the first listing after the store is opened
    double listing = 0;       // the fastest listing after that
    double findIdentities = 0;
    double filtered = 0;  // findIdentities with validity and a key-usage filter
    size_t identities = 0;
    size_t kept = 0;  // by the filtered findIdentities
};

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename F>
double fastest(F run) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        run();
        best = std::min(best, millisecondsSince(start));
    }
    return best;
}

// The store is opened once per process: each database is timed in a child,
// which hands its figures back through a pipe.
Figures measure(const NssDatabase& db, const std::string& logPath) {
    int channel[2];
    if (pipe(channel) != 0)
        throw std::runtime_error("pipe");
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork");
    if (child == 0) {
        close(channel[0]);
        // The provider's log lines go to a file, as in the application.
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, STDERR_FILENO);
        close(log);
        Figures figures;
        if (qb::CertificateStore::setLocation(db.location()) && qb::CertificateStore::open()) {
            auto start = Clock::now();
            figures.identities = qb::CertificateStore::identities().size();
            figures.firstListing = millisecondsSince(start);
            figures.listing = fastest([] { qb::CertificateStore::identities(); });
            figures.findIdentities =
                fastest([] { qb::SigningProviderKeychain::findIdentities(false, {}); });
            qb::Filter filter;
            filter.keyUsage = qb::KeyUsage{};
            filter.keyUsage->nonRepudiation = true;
            figures.filtered = fastest([&] {
                figures.kept = qb::SigningProviderKeychain::findIdentities(true, {filter}).size();
            });
        }
        ssize_t written = write(channel[1], &figures, sizeof figures);
        _exit(written == static_cast<ssize_t>(sizeof figures) ? 0 : 1);
    }
    close(channel[1]);
    Figures figures;
    ssize_t got = read(channel[0], &figures, sizeof figures);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof figures) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        throw std::runtime_error("the timing child failed");
    return figures;
}

}  // namespace

int main() {
    try {
        // NSS writes each imported object to disk with a sync, which on a disk
        // takes ten times as long as the rest: the databases go to memory.
        if (!getenv("TMPDIR") && access("/dev/shm", W_OK) == 0)
            setenv("TMPDIR", "/dev/shm", 1);
        TempDir work("storebench");
        TestIdentity ca = makeCA("Store Bench CA", KeyKind::P256);
        std::vector<Figures> results;
        for (size_t count : {100u, 1000u}) {
            auto start = Clock::now();
            std::vector<TestIdentity> identities;
            for (size_t i = 0; i < count; ++i) {
                CertOptions options;
                options.key = KeyKind::P256;
                options.commonName = "Bench Signer " + std::to_string(i + 1);
                identities.push_back(issueCert(ca, options));
            }
            NssDatabase db;
            db.importIdentities(identities, "signer ");
            printf("%zu identities: database made in %.0f ms\n", count, millisecondsSince(start));
            Figures figures = measure(db, work.file("store.log"));
            if (figures.identities != count || figures.kept != count) {
                throw std::runtime_error("listed " + std::to_string(figures.identities) +
                                         ", kept " + std::to_string(figures.kept) + " of " +
                                         std::to_string(count) + " identities");
            }
            printf(
                "%zu identities: first listing %.1f ms, listing %.1f ms (%.3f ms each), "
                "findIdentities %.1f ms (%.3f ms each), with filters %.1f ms (%.3f ms each)\n",
                count, figures.firstListing, figures.listing, figures.listing / count,
                figures.findIdentities, figures.findIdentities / count, figures.filtered,
                figures.filtered / count);
            results.push_back(figures);
        }
        printf(
            "1,000 against 100: listing %.1fx, findIdentities %.1fx, with filters %.1fx "
            "(linear: 10x, goal 12x)\n",
            results[1].listing / results[0].listing,
            results[1].findIdentities / results[0].findIdentities,
            results[1].filtered / results[0].filtered);
        return 0;
    } catch (const std::exception& e) {
        fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
