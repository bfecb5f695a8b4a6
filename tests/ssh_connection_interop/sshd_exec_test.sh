# Our client against a private OpenSSH sshd: "none", then "publickey" with an RSA user key,
# then a command on a session channel, for both key exchanges; the command's output and exit
# status come back, and sshd's log names the key exchange and the accepted key.
source "$(dirname "$0")/../ssh_interop/common.bash"
skip_unless "$(command -v sshd || echo /usr/sbin/sshd)" ssh-keygen

make_host_keys
start_private_sshd diffie-hellman-group1-sha1,diffie-hellman-group14-sha1 aes128-ctr,aes256-ctr

for kex in diffie-hellman-group1-sha1 diffie-hellman-group14-sha1; do
    lines_before=$(wc -l < "$work/sshd.log")
    out=$(timeout 30 "$probe" client --port "$port" --kex "$kex" --hostkey ssh-rsa --user "$(id -un)" \
          --key "$work/user_rsa" --exec 'echo hi; echo oops >&2; exit 3' 2>"$work/stderr") ||
        fail "$kex: probe failed: $out $(cat "$work/stderr")"
    grep -qx "auth none: result 2, methods publickey" <<<"$out" || fail "$kex: no none refusal: $out"
    grep -qx "auth publickey: result 0, methods " <<<"$out" || fail "$kex: publickey not accepted: $out"
    grep -qx "hi" <<<"$out" || fail "$kex: no command output: $out"
    grep -qx "oops" "$work/stderr" || fail "$kex: no standard error output: $(cat "$work/stderr")"
    grep -qx "exit status 3" <<<"$out" || fail "$kex: no exit status: $out"
    out=$(timeout 30 "$probe" client --port "$port" --kex "$kex" --hostkey ssh-rsa --user "$(id -un)" \
          --key "$work/user_rsa" --exec 'echo hi') || fail "$kex: probe failed: $out"
    grep -qx "hi" <<<"$out" || fail "$kex: no command output: $out"
    grep -qx "exit status 0" <<<"$out" || fail "$kex: no exit status 0: $out"
    sleep 0.1
    new_log=$(tail -n +"$((lines_before + 1))" "$work/sshd.log")
    grep -q "kex: algorithm: $kex" <<<"$new_log" || fail "$kex not in sshd's log: $new_log"
    grep -q "Accepted publickey for $(id -un)" <<<"$new_log" || fail "$kex: no accepted key in sshd's log"
done
echo "echo hi ran through sshd with both key exchanges"
