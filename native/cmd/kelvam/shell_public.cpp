/*
 * Passes an address to the shell's opener only when IsTryCloudflareURL accepts it; any other
 * address fails unopened.
 */
#include "cmd/kelvam/shell.hpp"
#include "core/tunnel_text.hpp"

namespace kelvam {

Result<> openPublicURL(const ShellServices& shell, const std::string& address) {
    if (IsTryCloudflareURL(address)) {
        return shell.openExternal(address);
    }
    return Fail("只允许打开FenlorKelvam生成的 " KELVAM_QUICK_TUNNEL_DOMAIN " 地址");
}

}  // namespace kelvam
