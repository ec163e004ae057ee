#include "pages/setup_icondata.h"
