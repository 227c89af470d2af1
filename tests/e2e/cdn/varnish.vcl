vcl 4.1;

backend default {
    .host = "127.0.0.1";
    .port = "8080";
}

# Hosts that may purge: the one that publishes.
acl purgers {
    "127.0.0.1";
}

sub vcl_recv {
    if (req.method == "PURGE") {
        if (client.ip !~ purgers) {
            return (synth(405));
        }
        return (purge);
    }
    # The updater's second request for a copy it refused: fetch it anew from the server.
    if (req.http.Cache-Control ~ "no-cache" || req.http.Pragma ~ "no-cache") {
        set req.hash_always_miss = true;
    }
}
