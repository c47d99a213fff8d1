// A proxy address as the settings file or the options field gives it: parsed, it must give
// back an address that reads the same, and no form shown to the user may hold its password.
#include "engine/network_options.h"
#include "fuzz_support.h"

using namespace zorvell;
using namespace zorvell::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    QString reason;
    const std::optional<ProxyAddress> proxy = parse_proxy(text, &reason);
    if (!proxy) {
        FUZZ_CHECK(!reason.isEmpty());
        return 0;
    }
    FUZZ_CHECK(proxy->port > 0 && proxy->port <= 65535);
    FUZZ_CHECK(!proxy->host.isEmpty());
    const std::optional<ProxyAddress> again = parse_proxy(proxy->url());
    FUZZ_CHECK(again && *again == *proxy);
    if (!proxy->password.isEmpty()) {
        for (const QString &shown : { proxy->masked(), proxy->without_password(),
                 mask_proxy_password(
                     QStringLiteral("x ") + proxy->url() + QStringLiteral(" y"), proxy->url()) })
            FUZZ_CHECK(!shown.contains(u':' + proxy->password + u'@'));
    }
    return 0;
}
