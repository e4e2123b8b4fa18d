#!/usr/bin/env python3
"""The realistic rule set with N more literal link rules in front of it, one origin each, as
a gateway publishing many back-ends writes them: none of them matches the corpus's links, so
every link is tried against all of them before the realistic rules apply.

    python3 bench/many_rules.py RULES_FILLED N > OUT
"""
import sys


def main():
    filled, n = sys.argv[1], int(sys.argv[2])
    with open(filled) as f:
        realistic = f.read()
    extra = "".join(f"VelmarkURLMap http://backend-{i}.internal:8080/ /gw/{i}/\n"
                    for i in range(n))
    sys.stdout.write(extra + realistic)


if __name__ == "__main__":
    main()
