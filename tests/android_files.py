#!/usr/bin/env python3
"""Cases on the files an Android tree takes (android/) against init's syntax and each
other: what a device build would reject, or install where nothing starts it.

    android_files.py --list     the names of the cases
    android_files.py CASE...    runs them
"""

import os
import re
import sys

from e2e_harness import Failure, Skip, case, expect_equal, run_cases

ANDROID = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "android")

# init's service options and the words its sections start with (system/core/init/README.md).
SERVICE_OPTIONS = {"capabilities", "class", "console", "critical", "disabled", "enter_namespace", "file", "group",
                   "interface", "ioprio", "keycodes", "memcg.limit_in_bytes", "memcg.soft_limit_in_bytes",
                   "memcg.swappiness", "namespace", "oneshot", "onrestart", "oom_score_adjust", "override",
                   "priority", "reboot_on_failure", "restart_period", "rlimit", "seclabel", "setenv", "shutdown",
                   "sigstop", "socket", "stdio_to_kmsg", "task_profiles", "timeout_period", "updatable", "user",
                   "writepid", "gentle_kill"}
COMMANDS = {"mkdir", "start", "chmod", "chown", "write", "exec", "exec_background", "setprop", "restorecon"}
CAPABILITIES = {"CHOWN", "DAC_OVERRIDE", "DAC_READ_SEARCH", "FOWNER", "FSETID", "KILL", "SETGID", "SETUID",
                "SETPCAP", "LINUX_IMMUTABLE", "NET_BIND_SERVICE", "NET_BROADCAST", "NET_ADMIN", "NET_RAW",
                "IPC_LOCK", "IPC_OWNER", "SYS_MODULE", "SYS_RAWIO", "SYS_CHROOT", "SYS_PTRACE", "SYS_PACCT",
                "SYS_ADMIN", "SYS_BOOT", "SYS_NICE", "SYS_RESOURCE", "SYS_TIME", "SYS_TTY_CONFIG", "MKNOD",
                "LEASE", "AUDIT_WRITE", "AUDIT_CONTROL", "SETFCAP", "MAC_OVERRIDE", "MAC_ADMIN", "SYSLOG",
                "WAKE_ALARM", "BLOCK_SUSPEND", "AUDIT_READ", "PERFMON", "BPF", "CHECKPOINT_RESTORE"}


def read(name):
    with open(os.path.join(ANDROID, name)) as f:
        return f.read()


def sections():
    """The .rc's sections: (kind, words of its first line, lines of its body)."""
    found = []
    for line in read("rotcopy.rc").splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        if not line.startswith((" ", "\t")):
            found.append((line.split()[0], line.split(), []))
        elif not found:
            raise Failure(f"an option before any section: {line}")
        else:
            found[-1][2].append(line.split())
    return found


@case
def rc_follows_init_syntax(box):
    """Each section is an action (on) or a service; a service's options are init's, a
    capabilities line names Linux capabilities without CAP_, and it runs as root, so
    that init keeps exactly those; an action's commands are init's."""
    for kind, head, body in sections():
        if kind == "on":
            unknown = [words[0] for words in body if words[0] not in COMMANDS]
        elif kind == "service":
            if len(head) < 3:
                raise Failure(f"a service without a path: {' '.join(head)}")
            unknown = [words[0] for words in body if words[0] not in SERVICE_OPTIONS]
            options = {words[0]: words[1:] for words in body}
            expect_equal("the service's user", options.get("user"), ["root"])
            wrong = [cap for cap in options.get("capabilities", []) if cap not in CAPABILITIES]
            if wrong or "capabilities" not in options:
                raise Failure(f"the capabilities line is missing or names no capability: {wrong}")
        else:
            raise Failure(f"not a section init knows: {kind}")
        if unknown:
            raise Failure(f"{kind} {head[1]}: not init's: {unknown}")


@case
def files_agree(box):
    """The service starts the binary where Android.bp installs it (system_ext), that
    path has the policy's exec label in file_contexts, the .rc grants no capability
    the policy does not, and no seclabel doubles the domain the label gives."""
    services = [(head, body) for kind, head, body in sections() if kind == "service"]
    bp = read("Android.bp")
    partition = "/system_ext/bin/" if re.search(r"^\s*system_ext_specific: true,", bp, re.M) else "/system/bin/"
    name = re.search(r'cc_prebuilt_binary \{\s*name: "([^"]+)"', bp).group(1)
    contexts = [line.split() for line in read("sepolicy/file_contexts").splitlines() if line.strip()]
    te = read("sepolicy/rotcopy.te")
    granted = set()
    for rule in re.findall(r"allow rotcopy self:(?:capability|global_capability_class_set) \{([^}]*)\}", te):
        granted |= {cap.upper() for cap in rule.split()}
    for head, body in services:
        expect_equal("the service's binary", head[2], partition + name)
        labels = [label for pattern, label in contexts if re.fullmatch(pattern, head[2])]
        expect_equal(f"the label of {head[2]}", labels[-1:], ["u:object_r:rotcopy_exec:s0"])
        options = {words[0]: words[1:] for words in body}
        expect_equal("capabilities the policy does not grant", set(options.get("capabilities", [])) - granted, set())
        if "seclabel" in options:
            raise Failure("a seclabel beside the exec label's domain transition")


@case
def policy_goes_where_androids_build_reads_it(box):
    """The files and the device guide name the variable Android's build reads for a
    system_ext image's private policy (system/sepolicy/Android.mk), and no other:
    with another name the policy is not built in, and init never starts the tool."""
    docs = os.path.join(ANDROID, "..", "docs", "device.md")
    with open(docs) as f:
        texts = {"Android.bp": read("Android.bp"), "sepolicy/rotcopy.te": read("sepolicy/rotcopy.te"),
                 "docs/device.md": f.read()}
    named = {where: set(re.findall(r"\b[A-Z_]*SEPOLICY_DIRS?\b", text)) for where, text in texts.items()}
    expect_equal("the policy variables named", named,
                 {where: {"SYSTEM_EXT_PRIVATE_SEPOLICY_DIRS"} for where in texts})


@case
def notice_holds_the_lgpl_whole(box):
    """NOTICE, which goes with the tree and the tarball, gives the LGPL-2.1 of the
    statically linked C library in full, not only its notice."""
    licence = "/usr/share/common-licenses/LGPL-2.1"
    if not os.path.exists(licence):
        raise Skip(f"{licence} is missing, so the text cannot be compared")
    with open(licence) as f:
        text = f.read()
    expect_equal("the LGPL-2.1 in NOTICE, whole", text in read("NOTICE"), True)


if __name__ == "__main__":
    sys.exit(run_cases(sys.argv))
