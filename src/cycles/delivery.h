// How the cycles post into Google Chat beyond the bare request: the feed's
// thread, the idempotency id of an entry's post, and the pacing and holds
// of the room the webhook posts into.
#pragma once

#include <string>
#include <string_view>

#include "compose/room_pacing.h"
#include "compose/webhook.h"
#include "config/feeds_file.h"
#include "config/settings.h"
#include "http/http_client.h"

namespace tarnwick {

// The thread key of a feed's posts: none without `thread` (or with an
// empty one); for "feed" one derived from the feed's state key, so it
// stays the same across restarts and label changes; else the text itself.
std::string feed_thread_key(const Feed& feed);

// The requestId of an entry's post: the same for the same state key and
// item key, different for different ones (a SHA-256 of both, unambiguous
// in how they are joined); lower-case letters, digits and hyphens, 63
// characters.
std::string entry_request_id(std::string_view state_key, std::string_view item_key);

// Options of an entry's post: the feed's thread, and with IDEMPOTENT_POSTS
// the entry's requestId.
PostOptions entry_post_options(const Feed& feed, const Settings& settings, std::string_view item_key);
// Options of a notice about a feed (burst notices, failure alert): the
// feed's thread, never a requestId.
PostOptions notice_post_options(const Feed& feed);

// Waits until the room of webhook may take a post (interruptible). True
// when Ctrl-C ended the wait.
bool wait_for_room(HttpClient& client, RoomPacing& rooms, const std::string& room);

// A notice about feed, posted into its thread through the room's pacing;
// not posted while the room is held. The outcome is ignored: a lost notice
// is harmless. rooms may be null (no pacing).
void post_notice(HttpClient& client, RoomPacing* rooms, const Feed& feed, const std::string& webhook,
                 const std::string& text);

}  // namespace tarnwick
