#!/usr/bin/env bash
# Records the seed corpora of the fuzz targets from real runs, into fuzz/corpus/:
#   registry_args/     one command line per command, as quorvane-call takes them, from a
#                      session run through the real quorvane-call (each line answered there)
#   change_import/     change sets exported by real databases that the core's commands made:
#                      two devices of one identity, before and after they exchange changes
#   discovery_frames/  what the server's integration-test client sends the real server
#                      (build-fuzz/fuzz/record_discovery_seeds; see that file)
# Needs the ordinary build (scripts/build.sh) and the fuzz build (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
call=${QUORVANE_CALL:-build/bin/quorvane-call}
corpus=fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ada=3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29
bo=8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c
x25519=9c1b5e2f0a7d4c3b8e6f1a2d5c4b3a29180f7e6d5c4b3a291807f6e5d4c3b2a1
sealed=0c1d2e3f405162738495a6b7c8d9eaf00112233445566778899aabbccddeeff0123456789abcdef
group=5f0e1d2c3b4a59687766554433221100ffeeddccbbaa99887766554433221100
shared=01J9ZQ4W0000000000000SHRD

# calls DIR: runs the lines of standard input through quorvane-call in data directory
# DIR, keeps each answer beside its line, and fails on a line that was not answered.
calls() {
  local dir=$1 lines answers
  lines=$(cat)
  answers=$(QUORVANE_DATA_DIR="$dir" HOME="$dir/home" "$call" <<<"$lines" 2>/dev/null)
  if [ "$(wc -l <<<"$answers")" -ne "$(grep -cv '^[[:space:]]*$' <<<"$lines")" ]; then
    echo "record_seeds: quorvane-call did not answer every line in $dir" >&2
    exit 1
  fi
  paste -d '\t' <(grep -v '^[[:space:]]*$' <<<"$lines") <(cat <<<"$answers")
}

message() {  # id sender recipient body timestamp [extra fields]
  printf '{"id":"%s","senderPeerId":"%s","senderName":"%s","recipientPeerId":"%s","body":"%s","timestamp":%s%s}' \
    "$1" "$2" "$([ "$2" = $ada ] && echo Ada || echo Bo)" "$3" "$4" "$5" "${6:-}"
}

# ---- command lines: a session that calls every command once ---------------------------
rm -rf "$corpus/registry_args" && mkdir -p "$corpus/registry_args"
edge=0
mkdir -p "$work/session/home/Desktop"
desktop="$work/session/home/Desktop"
calls "$work/session" <<EOF | while IFS=$'\t' read -r line answer; do
{"cmd":"has_identity","args":{}}
{"cmd":"has_stored_username"}
{"cmd":"needs_migration","args":{}}
{"cmd":"setup_identity","args":{"username":"ada","password":"correct horse battery staple","displayName":"Ada"}}
{"cmd":"is_unlocked","args":{}}
{"cmd":"get_identity_info","args":{}}
{"cmd":"update_display_name","args":{"displayName":"Ada L."}}
{"cmd":"unlock_identity","args":{"password":"correct horse battery staple","username":null}}
{"cmd":"migrate_identity","args":{"password":"correct horse battery staple","username":"ada"}}
{"cmd":"get_x25519_public_key","args":{}}
{"cmd":"encrypt_for_peer","args":{"remoteX25519PublicHex":"$x25519","remotePeerId":"$bo","plaintext":"hello Bo \u2728"}}
{"cmd":"decrypt_from_peer","args":{"remoteX25519PublicHex":"$x25519","remotePeerId":"$bo","ciphertextHex":"$sealed"}}
{"cmd":"encrypt_at_rest","args":{"plaintextHex":"68656c6c6f"}}
{"cmd":"decrypt_at_rest","args":{"ciphertextHex":"$sealed"}}
{"cmd":"sign_key_exchange","args":{"x25519PublicHex":"$x25519"}}
{"cmd":"verify_key_exchange","args":{"senderEd25519PubHex":"$bo","x25519PublicHex":"$x25519","signatureHex":"${sealed}${sealed:0:48}"}}
{"cmd":"generate_group_key","args":{}}
{"cmd":"encrypt_group_message","args":{"keyHex":"$group","plaintext":"group hello"}}
{"cmd":"decrypt_group_message","args":{"keyHex":"$group","ciphertextHex":"$sealed"}}
{"cmd":"db_add_message","args":{"message":$(message ${shared}1 $ada $bo "$sealed" 1726000000000 ',"encrypted":true,"messageType":"text","replyTo":"","expiresAt":0')}}
{"cmd":"db_get_all_messages","args":{"limit":200,"beforeId":null}}
{"cmd":"db_get_messages","args":{"peerId1":"$ada","peerId2":"$bo"}}
{"cmd":"db_get_messages_since","args":{"lastId":"${shared}0"}}
{"cmd":"db_get_message_ids","args":{"peerId1":"$ada","peerId2":"$bo"}}
{"cmd":"db_get_missing_messages","args":{"peerId1":"$ada","peerId2":"$bo","knownIds":["${shared}2","${shared}3"]}}
{"cmd":"db_edit_message","args":{"id":"${shared}1","newBody":"$sealed","encrypted":true,"editedAt":1726000005000}}
{"cmd":"db_mark_delivered","args":{"id":"${shared}1","status":3}}
{"cmd":"db_mark_delivered_batch","args":{"ids":["${shared}1","${shared}2"],"status":2}}
{"cmd":"db_add_reaction","args":{"messageId":"${shared}1","emoji":"\ud83d\udc4d","peerId":"$bo"}}
{"cmd":"db_get_all_reactions","args":{}}
{"cmd":"db_remove_reaction","args":{"messageId":"${shared}1","emoji":"\ud83d\udc4d","peerId":"$bo"}}
{"cmd":"db_get_peer_ids_with_messages","args":{}}
{"cmd":"db_delete_single_message","args":{"id":"${shared}1"}}
{"cmd":"db_get_deleted_message_ids","args":{}}
{"cmd":"db_prune_deleted_ids","args":{"maxKeep":-1}}
{"cmd":"db_clear_deleted_messages","args":{}}
{"cmd":"db_delete_messages_for_peer","args":{"peerId1":"$ada","peerId2":"$bo"}}
{"cmd":"db_clear_messages","args":{}}
{"cmd":"db_add_contact","args":{"peerId":"$bo","displayName":"Bo","status":"pending","direction":"outgoing"}}
{"cmd":"db_get_contacts","args":{}}
{"cmd":"db_update_contact_status","args":{"peerId":"$bo","status":"accepted"}}
{"cmd":"db_remove_contact","args":{"peerId":"$bo"}}
{"cmd":"db_save_known_key","args":{"peerId":"$bo","x25519Public":"$x25519"}}
{"cmd":"db_get_known_key","args":{"peerId":"$bo"}}
{"cmd":"db_get_all_known_keys","args":{}}
{"cmd":"db_update_known_key_display_name","args":{"peerId":"$bo","displayName":"Bo B."}}
{"cmd":"db_clear_known_keys","args":{}}
{"cmd":"db_create_group","args":{"id":"01J9ZQ4W00000000000000GRP1","name":"Climbing","members":["$ada","$bo"],"creatorPeerId":"$ada"}}
{"cmd":"db_get_groups","args":{}}
{"cmd":"db_remove_group_member","args":{"groupId":"01J9ZQ4W00000000000000GRP1","peerId":"$bo"}}
{"cmd":"db_save_group_key","args":{"groupId":"01J9ZQ4W00000000000000GRP1","symmetricKey":"$group"}}
{"cmd":"db_get_all_group_keys","args":{}}
{"cmd":"db_delete_group","args":{"id":"01J9ZQ4W00000000000000GRP1"}}
{"cmd":"db_set_app_setting","args":{"key":"theme","value":"dark"}}
{"cmd":"db_get_app_setting","args":{"key":"theme"}}
{"cmd":"db_save_cr_sync_state","args":{"peerId":"$ada","siteId":"0AF3B2C4D5E6F708192A3B4C5D6E7F80","lastSeenVersion":42}}
{"cmd":"db_get_cr_sync_states","args":{}}
{"cmd":"db_set_crash_reporting_enabled","args":{"enabled":true}}
{"cmd":"db_get_crash_reporting_enabled","args":{}}
{"cmd":"db_add_crash_report","args":{"report":{"id":"crash-18f0a1b2c3d","timestamp":1726000009000,"error":"TypeError: x is undefined","stack":"at render (app.js:1:2)","appVersion":"0.4.5","os":"linux","source":"frontend"}}}
{"cmd":"db_get_crash_reports","args":{}}
{"cmd":"db_clear_crash_reports","args":{}}
{"cmd":"db_index_message","args":{"message":{"messageId":"${shared}2","plaintextBody":"meet at the lighthouse","senderName":"Bo","timestamp":1726000001000}}}
{"cmd":"db_search_messages","args":{"query":"lighthouse","limit":20}}
{"cmd":"db_backup","args":{"path":"$work/session/backup.db"}}
{"cmd":"db_get_migration_version","args":{}}
{"cmd":"db_get_site_id","args":{}}
{"cmd":"db_get_changes_since","args":{"peerSiteId":"0AF3B2C4D5E6F708192A3B4C5D6E7F80","sinceVersion":0}}
{"cmd":"db_apply_changes","args":{"changes":[]}}
{"cmd":"get_downloads_dir","args":{}}
{"cmd":"save_file","args":{"path":"$desktop/hello.txt","data":[104,101,108,108,111,10]}}
{"cmd":"list_directory","args":{"path":"$desktop"}}
{"cmd":"read_file_chunk","args":{"path":"$desktop/hello.txt","offset":0,"length":65536}}
{"cmd":"rotate_identity","args":{"currentPassword":"correct horse battery staple","newUsername":"ada2","newPassword":"another long password"}}
{"cmd":"reset_identity","args":{}}
EOF
  name=$(sed -nE 's/^\{"cmd":"([a-z_0-9]+)".*/\1/p' <<<"$line")
  printf '%s\n' "$line" >"$corpus/registry_args/$name"
done
# The edges of argument reading, answered by the real quorvane-call too: values at the
# limits of each type, keys missing, null or of another kind, extra keys, no arguments.
calls "$work/session" <<EOF | while IFS=$'\t' read -r line answer; do
{"cmd":"db_mark_delivered","args":{"id":"${shared}1","status":2147483647}}
{"cmd":"db_mark_delivered","args":{"id":"${shared}1","status":2147483648}}
{"cmd":"db_mark_delivered","args":{"id":"${shared}1","status":null}}
{"cmd":"db_mark_delivered_batch","args":{"ids":[],"status":-2147483649}}
{"cmd":"db_get_changes_since","args":{"peerSiteId":"zz","sinceVersion":9223372036854775807}}
{"cmd":"db_get_changes_since","args":{"peerSiteId":"00","sinceVersion":9223372036854775808}}
{"cmd":"db_prune_deleted_ids","args":{"maxKeep":-9223372036854775808}}
{"cmd":"read_file_chunk","args":{"path":"$desktop/hello.txt","offset":-1,"length":18446744073709551615}}
{"cmd":"read_file_chunk","args":{"path":"$desktop/hello.txt","offset":0,"length":1.0}}
{"cmd":"save_file","args":{"path":"$desktop/edge.bin","data":[0,255,256]}}
{"cmd":"save_file","args":{"path":"$desktop/edge.bin","data":[-1]}}
{"cmd":"db_search_messages","args":{"query":"lighthouse","limit":"20"}}
{"cmd":"db_search_messages","args":{"query":"lighthouse","unknown":[1,{"a":null}]}}
{"cmd":"unlock_identity","args":{"password":"wrong"}}
{"cmd":"db_get_missing_messages","args":{"peerId1":"$ada","peerId2":"$bo","knownIds":["ok",7]}}
{"cmd":"db_set_crash_reporting_enabled","args":{"enabled":1}}
{"cmd":"db_add_message","args":{"message":{"id":"x","senderPeerId":"$ada","senderName":"Ada","recipientPeerId":"$bo","body":"b"}}}
{"cmd":"db_apply_changes","args":{"changes":[{"table":"messages","cid":"body","val":"x","colVersion":1,"dbVersion":1,"siteId":"00","cl":1,"seq":0}]}}
{"cmd":"db_get_site_id","args":null}
{"cmd":"db_get_site_id","args":[]}
{"cmd":"db_get_site_id"}
{"cmd":"no_such_command","args":{}}
{"args":{}}
EOF
  printf '%s\n' "$line" >"$corpus/registry_args/edge_$((++edge))"
done
echo "registry_args: $(ls "$corpus/registry_args" | wc -l) command lines"

# ---- change sets: two devices of one identity -----------------------------------------
rm -rf "$corpus/change_import" && mkdir -p "$corpus/change_import"
export_changes() {  # DIR PEER_SITE SINCE NAME
  local answer
  answer=$(calls "$1" <<<"{\"cmd\":\"db_get_changes_since\",\"args\":{\"peerSiteId\":\"$2\",\"sinceVersion\":$3}}" | cut -f2)
  python3 -c 'import json,sys; a=json.loads(sys.argv[1]); assert "ok" in a, a; print(json.dumps(a["ok"], separators=(",", ":")))' \
    "$answer" >"$corpus/change_import/$4"
}
site_of() { calls "$1" <<<'{"cmd":"db_get_site_id","args":{}}' | cut -f2 | sed -nE 's/.*"ok":"([0-9A-F]+)".*/\1/p'; }

calls "$work/a" >/dev/null <<EOF
{"cmd":"db_add_message","args":{"message":$(message ${shared}1 $ada $bo "hello from the laptop" 1726000000000)}}
{"cmd":"db_add_message","args":{"message":$(message ${shared}2 $bo $ada "$sealed" 1726000001000 ',"encrypted":true,"replyTo":"'${shared}1'"')}}
{"cmd":"db_add_message","args":{"message":$(message 01J9ZQ4W00000000000000AAA1 $ada $bo "gone soon" 1726000002000 ',"expiresAt":1726000062000')}}
{"cmd":"db_add_message","args":{"message":$(message 01J9ZQ4W00000000000000AAA2 $bo $ada "a photo" 1726000003000 ',"messageType":"file"')}}
EOF
site_a=$(site_of "$work/a")
export_changes "$work/a" 00 0 a_inserts
calls "$work/a" >/dev/null <<EOF
{"cmd":"db_edit_message","args":{"id":"${shared}1","newBody":"hello from the laptop (edited)","encrypted":false,"editedAt":1726000004000}}
{"cmd":"db_mark_delivered","args":{"id":"${shared}2","status":3}}
{"cmd":"db_mark_delivered_batch","args":{"ids":["01J9ZQ4W00000000000000AAA2"],"status":2}}
{"cmd":"db_delete_single_message","args":{"id":"01J9ZQ4W00000000000000AAA1"}}
{"cmd":"db_add_message","args":{"message":$(message ${shared}3 $ada $bo "deleted on the other device" 1726000005000)}}
EOF
export_changes "$work/a" 00 0 a_everything
export_changes "$work/a" 00 4 a_updates_and_deletion

calls "$work/b" >/dev/null <<EOF
{"cmd":"db_add_message","args":{"message":$(message ${shared}1 $ada $bo "hello from the phone" 1726000000500)}}
{"cmd":"db_delete_single_message","args":{"id":"${shared}3"}}
EOF
site_b=$(site_of "$work/b")
export_changes "$work/b" "$site_a" 0 b_before_exchange
calls "$work/b" >/dev/null <<<"{\"cmd\":\"db_apply_changes\",\"args\":{\"changes\":$(cat "$corpus/change_import/a_everything")}}"
calls "$work/b" >/dev/null <<EOF
{"cmd":"db_edit_message","args":{"id":"${shared}2","newBody":"${sealed}00","encrypted":true,"editedAt":1726000006000}}
{"cmd":"db_clear_deleted_messages","args":{}}
{"cmd":"db_delete_messages_for_peer","args":{"peerId1":"$ada","peerId2":"$bo"}}
EOF
export_changes "$work/b" "$site_a" 0 b_after_exchange
export_changes "$work/b" 00 0 b_everything
echo '[]' >"$corpus/change_import/empty"
echo "change_import: $(ls "$corpus/change_import" | wc -l) change sets (sites $site_a, $site_b)"

# ---- discovery frames -------------------------------------------------------------------
rm -rf "$corpus/discovery_frames"
build-fuzz/fuzz/record_discovery_seeds "$corpus/discovery_frames" 2>/dev/null | tail -n 1
echo "discovery_frames: $(ls "$corpus/discovery_frames" | wc -l) recorded sessions"
