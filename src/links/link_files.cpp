#include "links/link_files.h"
