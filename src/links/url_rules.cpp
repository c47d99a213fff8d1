#include "links/url_rules.h"
