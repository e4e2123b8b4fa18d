#!/usr/bin/env python3
"""The realistic rule set with N more link rules in front of it, one origin each, as a
gateway publishing many back-ends writes them: none of them matches the corpus's links, so
every link is tried against all of them before the realistic rules apply. Literal rules, or
with --regex anchored regular expressions that keep the path.

    python3 bench/many_rules.py [--regex] RULES_FILLED N > OUT
"""
import sys


def main():
    args = sys.argv[1:]
    regex = args[0] == "--regex"
    filled, n = args[regex], int(args[regex + 1])
    with open(filled) as f:
        realistic = f.read()
    if regex:
        extra = "".join(f'VelmarkURLMap "^http://backend-{i}\\.internal:8080/(.*)" "/gw/{i}/$1" R\n'
                        for i in range(n))
    else:
        extra = "".join(f"VelmarkURLMap http://backend-{i}.internal:8080/ /gw/{i}/\n"
                        for i in range(n))
    sys.stdout.write(extra + realistic)


if __name__ == "__main__":
    main()
