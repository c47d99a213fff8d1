#pragma once

#include <QString>

namespace zorvell {

// The site a link belongs to: the unit that per-site limits and cool-downs apply to. Usually
// the host's registrable domain by the public suffix list ("www.bbc.co.uk" -> "bbc.co.uk");
// the hosts of one service are joined under one name (youtu.be and m.youtube.com are both
// "youtube.com"); an IP address, a single-label host ("localhost") or a host that is itself a
// public suffix is a site of its own. Lower case, IDN hosts in their Unicode form; empty for
// a link without a host. Thread-safe.
QString site_of(const QString &url);

} // namespace zorvell
