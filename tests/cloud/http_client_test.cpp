#include <gtest/gtest.h>
#include "cloud/http_client.hpp"
TEST(Placeholder, Build) {}
