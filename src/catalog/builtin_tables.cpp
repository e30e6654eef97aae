#include "catalog/builtin_tables.hpp"
