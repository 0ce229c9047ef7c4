"""A repository of the fleet's in a scratch directory, made by the tool
itself as an operator would: a throwaway signing key (no passphrase) and
stand-in agent packages, for the tests that run deploy/quorvella-fleet as
a process."""
import os
import shutil
import subprocess
from dataclasses import dataclass

import pytest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy", "quorvella-fleet")
ARCHES = ("amd64", "arm64", "armhf")


def skip_unless_ci(why: str) -> None:
    """Missing here is a skip; under CI the conftest's hook (ci_skips.py)
    makes it a failure."""
    pytest.skip(why)


def need(*tools: str) -> None:
    for tool in tools:
        if not shutil.which(tool):
            skip_unless_ci(f"{tool} is missing (scripts/install-deps fleet)")


@dataclass
class Scratch:
    root: str
    gnupghome: str
    key: str
    publish_seconds: float = 0.0

    def env(self, **more: str) -> dict:
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVELLA_")}
        env.update(GNUPGHOME=self.gnupghome, QUORVELLA_SIGNING_KEY=self.key, **more)
        return env

    def debs(self, version: str) -> list:
        return [os.path.join(self.root, f"debs-{version}", f"quorvellaagent_{version}_{arch}.deb") for arch in ARCHES]


def throwaway_key(home: str, name: str = "operator", expiry: str = "never") -> str:
    """A signing key for one test run, in HOME (made if missing): ed25519,
    no passphrase; its fingerprint. NAME tells it from other keys there."""
    os.makedirs(home, mode=0o700, exist_ok=True)
    env = {**os.environ, "GNUPGHOME": home}
    subprocess.run(["gpg", "--batch", "--quiet", "--pinentry-mode", "loopback", "--passphrase", "",
                    "--quick-gen-key", f"{name} <{name}@quorvella.invalid>", "ed25519", "sign", expiry],
                   env=env, check=True, capture_output=True)
    listed = subprocess.run(["gpg", "--batch", "--with-colons", "--list-secret-keys", f"{name}@quorvella.invalid"],
                            env=env, check=True, capture_output=True, text=True).stdout
    return next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))


def make_deb(version: str, arch: str, into: str) -> str:
    stage = os.path.join(into, f"stage-{arch}")
    os.makedirs(os.path.join(stage, "DEBIAN"))
    os.makedirs(os.path.join(stage, "usr/sbin"))
    with open(os.path.join(stage, "usr/sbin/quorvellaagent"), "w") as f:
        f.write(f"#!/bin/sh\necho {version}\n")
    with open(os.path.join(stage, "DEBIAN/control"), "w") as f:
        f.write(f"Package: quorvellaagent\nVersion: {version}\nArchitecture: {arch}\nSection: admin\n"
                "Priority: optional\nMaintainer: Fleet test <fleet@quorvella.invalid>\n"
                "Description: stand-in for the agent's package\n")
    deb = os.path.join(into, f"quorvellaagent_{version}_{arch}.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", stage, deb], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(stage)
    return deb


def make_scratch(root: str, versions=("1.0", "1.1")) -> Scratch:
    need("reprepro", "gpg", "gpgv", "dpkg-deb")
    scratch = Scratch(root, os.path.join(root, "gnupg"), "")
    scratch.key = throwaway_key(scratch.gnupghome)
    for version in versions:
        os.makedirs(os.path.join(root, f"debs-{version}"))
        for arch in ARCHES:
            make_deb(version, arch, os.path.join(root, f"debs-{version}"))
    return scratch


def fleet(scratch: Scratch, *args: str, **popen) -> subprocess.CompletedProcess:
    return subprocess.run([TOOL, *args], env=scratch.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, stdin=subprocess.DEVNULL, **popen)


def listing(scratch: Scratch, repo: str, ring: str) -> dict:
    """arch -> the agent's version RING holds, as reprepro itself lists it."""
    text = subprocess.run(["reprepro", "--basedir", repo, "list", ring], stdout=subprocess.PIPE, text=True,
                          check=True).stdout
    held = {}
    for line in text.splitlines():
        where, _, what = line.partition(": ")
        package, version = what.split()
        if package == "quorvellaagent":
            held[where.rsplit("|", 1)[1]] = version
    return held
