/*
 * Keeps one process-wide UserOperations behind a mutex. setUserOperations replaces it whole, and
 * userOperations hands out a copy, so callers invoke the functions outside the lock.
 */
#include "certificates/UserOperations.h"

#include <mutex>

namespace qb {
namespace {

std::mutex& operationsMutex() {
    static std::mutex m;
    return m;
}

UserOperations& currentOperations() {
    static UserOperations* operations = new UserOperations;
    return *operations;
}

}  // namespace

void setUserOperations(UserOperations operations) {
    std::lock_guard<std::mutex> lock(operationsMutex());
    currentOperations() = std::move(operations);
}

UserOperations userOperations() {
    std::lock_guard<std::mutex> lock(operationsMutex());
    return currentOperations();
}

}  // namespace qb
