#!/usr/bin/env python3
"""The realistic rule set with N more link rules in front of it, one origin each, as a
gateway publishing many back-ends writes them: none of them matches the corpus's links, so
every link is tried against all of them before the realistic rules apply. Literal rules, or
with --regex anchored regular expressions that keep the path. Neither has flag letters, so
with VelmarkExtended On they apply to event handlers and script text too.

    python3 bench/many_rules.py [--regex] RULES_FILLED N > OUT
"""
import sys


def many_rules(realistic, n, regex=False):
    """The rule lines of N back-ends ahead of the realistic rules' text."""
    if regex:
        extra = "".join(f'VelmarkURLMap "^http://backend-{i}\\.internal:8080/(.*)" "/gw/{i}/$1" R\n'
                        for i in range(n))
    else:
        extra = "".join(f"VelmarkURLMap http://backend-{i}.internal:8080/ /gw/{i}/\n"
                        for i in range(n))
    return extra + realistic


def main():
    args = sys.argv[1:]
    regex = args[0] == "--regex"
    filled, n = args[regex], int(args[regex + 1])
    with open(filled) as f:
        sys.stdout.write(many_rules(f.read(), n, regex))


if __name__ == "__main__":
    main()
