#include "registry.hpp"

#include <gtest/gtest.h>

namespace quorvane::discovery {
namespace {

PeerKey key(std::uint8_t n) {
  PeerKey k;
  k.bytes.fill(n);
  return k;
}

TEST(Registry, FirstDeviceAppearsToEveryone) {
  Registry r;
  auto j = r.join(1, key(1), "d1", "Alice", std::nullopt);
  EXPECT_TRUE(j.first_device);
  EXPECT_FALSE(j.sole_other);
  EXPECT_FALSE(j.replaced);
  EXPECT_EQ(r.identity_count(), 1u);
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "01";
  EXPECT_EQ(r.identity(key(1))->hex, expected);
  EXPECT_EQ(key(1).hex(), expected);
}

TEST(Registry, SecondDeviceAppearsOnlyToTheFirst) {
  Registry r;
  r.join(1, key(1), "d1", "X", std::nullopt);
  r.join(2, key(2), "p", "P", std::nullopt);
  auto j = r.join(3, key(1), "d2", "X2", std::nullopt);
  EXPECT_FALSE(j.first_device);
  ASSERT_TRUE(j.sole_other);
  EXPECT_EQ(*j.sole_other, 1u);
  // A third device is news to nobody: the first two already see the peer id.
  auto k = r.join(4, key(1), "d3", "X3", std::nullopt);
  EXPECT_FALSE(k.first_device);
  EXPECT_FALSE(k.sole_other);
  EXPECT_EQ(r.identity_count(), 2u);
  EXPECT_EQ(r.device_count(), 4u);
}

TEST(Registry, ViewersSeeTheNewestRegistrationButTheirOwn) {
  Registry r;
  r.join(1, key(1), "d1", "first", std::nullopt);
  EXPECT_EQ(r.visible_device(key(1), 1), nullptr);
  ASSERT_NE(r.visible_device(key(1), 9), nullptr);
  EXPECT_EQ(r.visible_device(key(1), 9)->display_name, "first");
  r.join(2, key(1), "d2", "second", std::nullopt);
  ASSERT_NE(r.visible_device(key(1), 1), nullptr);
  EXPECT_EQ(r.visible_device(key(1), 1)->display_name, "second");
  EXPECT_EQ(r.visible_device(key(1), 2)->display_name, "first");
  EXPECT_EQ(r.visible_device(key(1), 9)->display_name, "second");
  // A replacing registration is the newest, though it keeps the old one's place.
  r.join(3, key(1), "d1", "first again", std::nullopt);
  EXPECT_EQ(r.identity(key(1))->devices, (std::vector<ConnId>{3, 2}));
  EXPECT_EQ(r.visible_device(key(1), 9)->display_name, "first again");
  EXPECT_EQ(r.visible_device(key(1), 3)->display_name, "second");
  EXPECT_EQ(r.visible_device(key(1), 2)->display_name, "first again");
  EXPECT_EQ(r.visible_device(key(7), 9), nullptr);
}

// Who is told of a new name: only connections that listed the identity
// before and still list it, and only when the name they see changed.
TEST(Registry, RenamesReportWhoSeesANewName) {
  Registry r;
  r.join(1, key(1), "laptop", "X", std::nullopt);
  auto same = r.join(2, key(1), "laptop", "X", std::nullopt);  // reconnect, same name
  EXPECT_FALSE(same.renamed_for_others);
  EXPECT_TRUE(same.renamed_for_devices.empty());

  auto renamed = r.join(3, key(1), "laptop", "Xavier", std::nullopt);  // replaces 2
  EXPECT_TRUE(renamed.renamed_for_others);
  EXPECT_TRUE(renamed.renamed_for_devices.empty());  // no other device to tell

  // A second device with its own name: outsiders now see it; the laptop is
  // told it sees its identity appear (sole_other), not renamed.
  auto phone = r.join(4, key(1), "phone", "X phone", std::nullopt);
  EXPECT_TRUE(phone.renamed_for_others);
  ASSERT_TRUE(phone.sole_other);
  EXPECT_TRUE(phone.renamed_for_devices.empty());

  // The laptop renames itself: outsiders and the phone see the new name; the
  // laptop still sees the phone's.
  auto laptop = r.join(5, key(1), "laptop", "Xavi", std::nullopt);  // replaces 3
  EXPECT_TRUE(laptop.renamed_for_others);
  EXPECT_EQ(laptop.renamed_for_devices, (std::vector<ConnId>{4}));

  // A third device with the same name as the newest: nobody's view changes
  // except the laptop's, which saw the phone and now sees the newcomer.
  auto tablet = r.join(6, key(1), "tablet", "Xavi", std::nullopt);
  EXPECT_FALSE(tablet.renamed_for_others);
  EXPECT_EQ(tablet.renamed_for_devices, (std::vector<ConnId>{5}));

  // The newest leaves: outsiders see the laptop's name, which is the same.
  auto gone = r.leave(6);
  EXPECT_FALSE(gone.renamed_for_others);
  EXPECT_EQ(gone.renamed_for_devices, (std::vector<ConnId>{5}));  // back to the phone's name
  // The laptop leaves: outsiders fall back to the phone's name; the phone,
  // alone now, sees its identity go (sole_remaining) rather than a rename.
  auto laptop_gone = r.leave(5);
  EXPECT_TRUE(laptop_gone.renamed_for_others);
  ASSERT_TRUE(laptop_gone.sole_remaining);
  EXPECT_TRUE(laptop_gone.renamed_for_devices.empty());
  EXPECT_EQ(r.visible_device(key(1), 9)->display_name, "X phone");
}

TEST(Registry, LeavingReportsWhoSeesThePeerGo) {
  Registry r;
  r.join(1, key(1), "a", "X", std::nullopt);
  r.join(2, key(1), "b", "X", std::nullopt);
  r.join(3, key(1), "c", "X", std::nullopt);
  auto l1 = r.leave(3);
  EXPECT_TRUE(l1.was_member);
  EXPECT_FALSE(l1.last_device);
  EXPECT_FALSE(l1.sole_remaining);
  auto l2 = r.leave(1);
  EXPECT_FALSE(l2.last_device);
  ASSERT_TRUE(l2.sole_remaining);
  EXPECT_EQ(*l2.sole_remaining, 2u);
  auto l3 = r.leave(2);
  EXPECT_TRUE(l3.last_device);
  EXPECT_EQ(l3.peer_hex, key(1).hex());
  EXPECT_EQ(r.identity_count(), 0u);
  EXPECT_FALSE(r.leave(2).was_member);
  EXPECT_FALSE(r.leave(42).was_member);
}

TEST(Registry, SameDeviceIsReplacedInPlace) {
  Registry r;
  r.join(1, key(1), "laptop", "X", std::nullopt);
  r.join(2, key(1), "phone", "X", std::nullopt);
  auto j = r.join(3, key(1), "laptop", "X again", std::nullopt);
  ASSERT_TRUE(j.replaced);
  EXPECT_EQ(*j.replaced, 1u);
  EXPECT_FALSE(j.first_device);
  EXPECT_FALSE(j.sole_other);
  EXPECT_EQ(r.device(1), nullptr);
  EXPECT_EQ(r.identity(key(1))->devices, (std::vector<ConnId>{3, 2}));
  EXPECT_FALSE(r.leave(1).was_member);  // the replaced connection leaves silently
}

TEST(Registry, JoinOrderIsKeptForListing) {
  Registry r;
  r.join(1, key(3), "a", "third", std::nullopt);
  r.join(2, key(1), "b", "first", std::nullopt);
  r.join(3, key(2), "c", "second", std::nullopt);
  r.join(4, key(3), "d", "third-2", std::nullopt);  // no new entry
  std::vector<std::string> names;
  std::uint64_t cursor = 0;
  while (const auto* ident = r.next_identity(cursor, r.next_seq())) {
    names.push_back(r.device(ident->devices.front())->display_name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"third", "first", "second"}));
  // A cursor snapshot ignores later identities and skips departed ones.
  std::uint64_t c2 = 0;
  const std::uint64_t end = r.next_seq();
  PeerKey k;
  ASSERT_NE(r.next_identity(c2, end, &k), nullptr);
  EXPECT_EQ(k, key(3));
  r.leave(2);                                   // key(1) goes
  r.join(5, key(9), "e", "later", std::nullopt);  // after the snapshot
  ASSERT_NE(r.next_identity(c2, end, &k), nullptr);
  EXPECT_EQ(k, key(2));
  EXPECT_EQ(r.next_identity(c2, end, &k), nullptr);
}

TEST(Registry, GeoUpdates) {
  Registry r;
  r.join(1, key(1), "a", "X", std::nullopt);
  r.join(2, key(1), "b", "X", GeoPoint{1, 2});
  EXPECT_EQ(r.identity_geo(*r.identity(key(1))), (GeoPoint{1, 2}));
  EXPECT_TRUE(r.set_geo(1, GeoPoint{3, 4}));
  EXPECT_FALSE(r.set_geo(1, GeoPoint{3, 4}));
  EXPECT_EQ(r.identity_geo(*r.identity(key(1))), (GeoPoint{3, 4}));  // the oldest device with a position
  EXPECT_FALSE(r.set_geo(99, GeoPoint{0, 0}));
}

TEST(Registry, RouteToASingleDevice) {
  Registry r;
  r.join(1, key(1), "a", "A", std::nullopt);
  r.join(2, key(2), "b", "B", std::nullopt);
  EXPECT_EQ(r.route(1, key(2)), std::optional<ConnId>(2));
  EXPECT_EQ(r.route(2, key(1)), std::optional<ConnId>(1));
  EXPECT_EQ(r.route(1, key(7)), std::nullopt);  // absent
  EXPECT_EQ(r.route(1, key(1)), std::nullopt);  // own id, no other device
  EXPECT_EQ(r.route(99, key(1)), std::nullopt);  // unknown sender
}

TEST(Registry, RoutesAreStickyAndReplyToTheSender) {
  Registry r;
  r.join(1, key(1), "xa", "X", std::nullopt);  // X device A
  r.join(2, key(1), "xb", "X", std::nullopt);  // X device B
  r.join(3, key(2), "p", "P", std::nullopt);   // P
  r.join(4, key(2), "p2", "P", std::nullopt);  // P's second device
  // P(3) -> X picks the oldest device, A, and keeps it.
  EXPECT_EQ(r.route(3, key(1)), std::optional<ConnId>(1));
  EXPECT_EQ(r.route(3, key(1)), std::optional<ConnId>(1));
  // A's replies to P go to connection 3, not to P's other device.
  EXPECT_EQ(r.route(1, key(2)), std::optional<ConnId>(3));
  // P2(4) -> X: A already talks to 3, B talks to nobody; the oldest is chosen.
  EXPECT_EQ(r.route(4, key(1)), std::optional<ConnId>(1));
  // Now A's route to P was re-pointed at 4 (the latest to start talking).
  EXPECT_EQ(r.route(1, key(2)), std::optional<ConnId>(4));
}

TEST(Registry, FirstChoicePrefersTheDeviceThatSpokeFirst) {
  Registry r;
  r.join(1, key(1), "xa", "X", std::nullopt);
  r.join(2, key(1), "xb", "X", std::nullopt);
  r.join(3, key(2), "p", "P", std::nullopt);
  // B opens to P: P's answers must go to B, not to the older A.
  EXPECT_EQ(r.route(2, key(2)), std::optional<ConnId>(3));
  EXPECT_EQ(r.route(3, key(1)), std::optional<ConnId>(2));
}

TEST(Registry, DevicesOfOneIdentityRouteToEachOther) {
  Registry r;
  r.join(1, key(1), "a", "X", std::nullopt);
  r.join(2, key(1), "b", "X", std::nullopt);
  r.join(3, key(1), "c", "X", std::nullopt);
  EXPECT_EQ(r.route(1, key(1)), std::optional<ConnId>(2));
  EXPECT_EQ(r.route(2, key(1)), std::optional<ConnId>(1));  // the reply goes back
  EXPECT_EQ(r.route(3, key(1)), std::optional<ConnId>(1));  // never itself
}

// Tagged own-device signals: one link per pair of devices.
TEST(Registry, TaggedFirstOffersReachEachUnpairedDeviceNewestFirst) {
  Registry r;
  r.join(1, key(1), "a1", "X", std::nullopt);
  r.join(2, key(1), "a2", "X", std::nullopt);
  r.join(3, key(1), "a3", "X", std::nullopt);
  r.join(4, key(2), "p", "P", std::nullopt);
  const Registry::SignalTags first{"a3", std::nullopt, true};
  EXPECT_EQ(r.route(3, key(1), first), std::optional<ConnId>(2));
  // The candidates of that offer carry no target yet: they follow it.
  EXPECT_EQ(r.route(3, key(1), {"a3", std::nullopt, false}), std::optional<ConnId>(2));
  // A2 answers, naming A3.
  EXPECT_EQ(r.route(2, key(1), {"a2", "a3", false}), std::optional<ConnId>(3));
  EXPECT_TRUE(r.paired(2, 3));
  EXPECT_FALSE(r.paired(1, 3));
  // A3's next first offer goes to the device it has no link with.
  EXPECT_EQ(r.route(3, key(1), first), std::optional<ConnId>(1));
  EXPECT_EQ(r.route(1, key(1), {"a1", "a3", false}), std::optional<ConnId>(3));
  // Every device paired: a further first offer routes as an untagged one (the sticky route).
  EXPECT_EQ(r.route(3, key(1), first), std::optional<ConnId>(1));
  // A named device is reached whatever the sticky route says; an unknown or
  // own name has no route.
  EXPECT_EQ(r.route(3, key(1), {"a3", "a2", true}), std::optional<ConnId>(2));
  EXPECT_EQ(r.route(3, key(1), {"a3", "gone", false}), std::nullopt);
  EXPECT_EQ(r.route(3, key(1), {"a3", "a3", false}), std::nullopt);
  // A device of another identity is never named into.
  EXPECT_EQ(r.route(3, key(1), {"a3", "p", false}), std::nullopt);
}

TEST(Registry, PairingEndsWithTheConnection) {
  Registry r;
  r.join(1, key(1), "a1", "X", std::nullopt);
  r.join(2, key(1), "a2", "X", std::nullopt);
  const Registry::SignalTags first{"a1", std::nullopt, true};
  EXPECT_EQ(r.route(1, key(1), first), std::optional<ConnId>(2));
  ASSERT_TRUE(r.paired(1, 2));
  // A2's page closes and the device comes back on a new connection (a new
  // page): the first offer reaches it, not the pairing of the old one.
  r.leave(2);
  EXPECT_FALSE(r.paired(1, 2));
  r.join(3, key(1), "a2", "X", std::nullopt);
  EXPECT_EQ(r.route(1, key(1), first), std::optional<ConnId>(3));
  // A registration left behind by a closed page (a4, older) does not catch
  // the offer of a device that came after it.
  Registry s;
  s.join(1, key(1), "a4-stale", "X", std::nullopt);
  s.join(2, key(1), "a1", "X", std::nullopt);
  s.join(3, key(1), "a3", "X", std::nullopt);
  EXPECT_EQ(s.route(3, key(1), {"a3", std::nullopt, true}), std::optional<ConnId>(2));
}

TEST(Registry, RouteFallsBackWhenTheChosenDeviceLeaves) {
  Registry r;
  r.join(1, key(1), "xa", "X", std::nullopt);
  r.join(2, key(1), "xb", "X", std::nullopt);
  r.join(3, key(2), "p", "P", std::nullopt);
  EXPECT_EQ(r.route(3, key(1)), std::optional<ConnId>(1));
  r.leave(1);
  EXPECT_EQ(r.route(3, key(1)), std::optional<ConnId>(2));
  // A replacement of the same device gets the route again through the fallback.
  r.join(4, key(1), "xb", "X", std::nullopt);  // replaces 2 in place
  EXPECT_EQ(r.route(3, key(1)), std::optional<ConnId>(4));
}

TEST(Registry, RouteTableIsBounded) {
  auto wide = [](int n) {
    PeerKey k;
    k.bytes[0] = static_cast<std::uint8_t>(n & 255);
    k.bytes[1] = static_cast<std::uint8_t>(n >> 8);
    k.bytes[2] = 1;
    return k;
  };
  Registry r;
  r.join(1, key(0), "s", "S", std::nullopt);
  const int n = static_cast<int>(Registry::kMaxRoutesPerConnection) + 50;
  for (int i = 0; i < n; ++i) r.join(static_cast<ConnId>(1000 + i), wide(i), "d", "T", std::nullopt);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(r.route(1, wide(i)), std::optional<ConnId>(1000 + i));
  }
}

}  // namespace
}  // namespace quorvane::discovery
