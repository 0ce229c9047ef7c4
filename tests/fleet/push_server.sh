# shellcheck shell=bash
# The server side of push mode as deploy/server/ has it, moved to a test's
# or a benchmark's own addresses and paths: the receiver's arguments and an
# nginx of its own. Needs $deploy (the project's deploy/).

# The receiver's ARGS from its defaults file, at these addresses.
receiver_args() {  # receiver-address prometheus-address queue-directory
    local args
    args=$(sed -n 's/^ARGS="\(.*\)"$/\1/p' "$deploy/server/quorvella-receiver.default")
    args=${args//127.0.0.1:8430/$1}
    args=${args//127.0.0.1:9090/$2}
    args=${args//\/etc\/quorvella\/receiver-relabel.yml/$deploy/server/receiver-relabel.yml}
    echo "${args//\/var\/lib\/quorvella-receiver/$3}"
}

# DIR/nginx.conf running the push site with these paths; DIR/nginx.pid,
# DIR/error.log and DIR/access.log are its own. ACCESS_LOG is the http
# block's access_log directive and what goes with it.
write_push_nginx() {  # dir listen tls-dir credentials receiver worker-connections [access-log]
    local dir=$1 user=""
    local access_log=${7:-"access_log $dir/access.log;"}
    mkdir -p "$dir/tmp"
    sed -e "s|listen 443 ssl;|listen $2 ssl;|" -e '/listen \[::\]:443/d' \
        -e "s|/etc/quorvella/push-tls/|$3/|" \
        -e "s|/etc/quorvella/fleet-credentials|$4|" \
        -e "s|127.0.0.1:8430|$5|" \
        "$deploy/server/quorvella-push.nginx" >"$dir/quorvella-push.conf"
    # As Debian's nginx runs: workers as www-data, who reads the password
    # file through its group.
    [ "$(id -u)" = 0 ] && id www-data >/dev/null 2>&1 && user="user www-data;"
    cat >"$dir/nginx.conf" <<END
$user
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections $6; }
http {
    $access_log
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    include $dir/quorvella-push.conf;
}
END
    chmod -R a+rX "$dir" "$3"
}
