/*
 * Splits an open-files limit into DNS and API shares, taken from what is left after the fixed
 * reserve.
 */
#include "async/descriptor_budget.hpp"

#include <algorithm>

namespace tarnwick {

DescriptorBudget DescriptorBudget::for_limit(std::uint64_t open_files_limit) noexcept {
    const auto counted = static_cast<std::size_t>(std::min(open_files_limit, kMaxCounted));
    const std::size_t shared = counted > kReserved ? counted - kReserved : 0;
    // For example, a limit of 1024 leaves 896 shared, giving 672 for DNS and 224 for the API; a
    // limit of 100 leaves 0, so the minimums 64 and 16 apply.
    const std::size_t dns = shared * 3 / 4;
    return DescriptorBudget{.open_files_limit = open_files_limit,
                            .dns_queries = std::max(dns, kMinDnsQueries),
                            .api_connections = std::max(shared - dns, kMinApiConnections)};
}

}  // namespace tarnwick
