/*
 * Tests DestinationOf, which names a destination from a domain and its resolved MX route. As the
 * rows show, it lower-cases the host names, drops a final dot and repeats, sorts them and joins
 * them with commas, or uses the domain itself for an implicit MX.
 */
#include "sender/MxTransport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Preferences run 10, 11 and so on in list order, and every host has the same address, so rows
// differ only in names.
smtpclient::MxRoute RouteOf(std::vector<std::string> names, bool implicitMx = false) {
    smtpclient::MxRoute route;
    route.status = smtpclient::MxRoute::Status::Found;
    route.implicitMx = implicitMx;
    int preference = 10;
    for (std::string& name : names)
        route.hosts.push_back(smtpclient::MxHost{std::move(name), preference++, {"127.0.0.2"}});
    return route;
}

}  // namespace

TEST(MxTransport, ADestinationIsTheSetOfMxHostNames) {
    const struct {
        smtpclient::MxRoute route;
        const char* destination;
    } rows[] = {
        // Order, letter case, a final dot and repeats do not make another destination.
        {RouteOf({"mx2.example.net", "MX1.Example.NET."}), "mx1.example.net,mx2.example.net"},
        {RouteOf({"mx1.example.net", "mx2.example.net", "mx1.example.net"}),
         "mx1.example.net,mx2.example.net"},
        {RouteOf({"mx.example.org"}), "mx.example.org"},
        // An implicit MX: the domain itself.
        {RouteOf({"shop.example"}, true), "shop.example"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CMxTransport::DestinationOf("shop.example", row.route), row.destination);
}
