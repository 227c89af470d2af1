"""nginx configured for one test: everything it writes stays in a work folder.

The server runs in the foreground as one process (no daemon, no master), so the PID of the
process started is the PID that serves and the one to stop.
"""

import os
import subprocess

NGINX = "/usr/sbin/nginx"
TEMP_PATH_MODULES = ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")


def compiled_temp_paths(nginx):
    """The *_temp_path directives this nginx knows: a module built out has none."""
    info = subprocess.run([nginx, "-V"], capture_output=True, text=True, timeout=10).stderr
    return [m for m in TEMP_PATH_MODULES
            if m == "client_body" or "--without-http_%s_module" % m not in info]


def write_config(work_dir, root, address="127.0.0.1", port=80, nginx=NGINX, limit_rate=None,
                 http_extra="", location_extra=""):
    """Writes work_dir/nginx.conf serving root at address:port, each response sent at most at
    limit_rate (nginx's notation: "125m" bytes per second) when given, with the directives
    http_extra in its http block and location_extra in its location; returns the config path."""
    work_dir = os.path.abspath(work_dir)
    temp_lines = "".join("    %s_temp_path %s;\n" % (m, os.path.join(work_dir, m))
                         for m in compiled_temp_paths(nginx))
    text = (
        "daemon off;\n"
        "master_process off;\n"
        "pid %(dir)s/nginx.pid;\n"
        "error_log %(dir)s/error.log info;\n"
        "events {\n"
        "    worker_connections 1024;\n"
        "}\n"
        "http {\n"
        "    access_log %(dir)s/access.log;\n"
        "%(temp)s"
        "    default_type application/octet-stream;\n"
        "    sendfile on;\n"
        "    tcp_nopush on;\n"
        "%(rate)s"
        "%(http_extra)s"
        "    server {\n"
        "        listen %(address)s:%(port)d;\n"
        "        server_name localhost;\n"
        "        root %(root)s;\n"
        "        location / {\n"
        "%(location_extra)s"
        "        }\n"
        "    }\n"
        "}\n") % {"dir": work_dir, "temp": temp_lines, "address": address, "port": port,
                  "root": os.path.abspath(root),
                  "rate": "    limit_rate %s;\n" % limit_rate if limit_rate else "",
                  "http_extra": http_extra, "location_extra": location_extra}
    path = os.path.join(work_dir, "nginx.conf")
    with open(path, "w") as f:
        f.write(text)
    return path


def command(config_path, nginx=NGINX):
    """The command line that runs nginx with the config in the foreground."""
    work_dir = os.path.dirname(config_path)
    return [nginx, "-p", work_dir + "/", "-e", os.path.join(work_dir, "error.log"),
            "-c", config_path]
