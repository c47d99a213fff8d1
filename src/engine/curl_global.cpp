/*
 * Initialises libcurl once per process, however many threads call init_curl().
 */
#include "engine/curl_global.h"

#include <curl/curl.h>

#include <mutex>

namespace zorvell {

void init_curl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace zorvell
