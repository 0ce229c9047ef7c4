"""The server's files as the package ships them, read from deploy/."""
import os

DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy")


def template(path):
    with open(os.path.join(DEPLOY, path), encoding="utf-8") as f:
        return f.read()


# What setup fills in, but the receiver's defaults, which some cases give
# in a form of their own.
TEMPLATES = {"prometheus.yml": template("prometheus/prometheus.yml"),
             "alertmanager.yml": template("prometheus/alertmanager.yml"),
             "quorvella-push.nginx": template("server/quorvella-push.nginx")}
