"""Prints the end-to-end groups, one `module.Class` a line: every test class (a unittest.TestCase, or a
class derived from one in the same file) in the files given. The build makes one test of each group, so
that the groups run in parallel and a new class cannot be left out. Reads the files without running them."""
import ast
import os
import sys


def test_classes(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    tests = set()
    classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    # A class may derive from one defined above it in the file.
    for node in classes:
        for base in node.bases:
            name = ast.unparse(base)
            if name in ("unittest.TestCase", "TestCase") or name in tests:
                tests.add(node.name)
    return [node.name for node in classes if node.name in tests]


def main(paths):
    groups = []
    for path in sorted(paths):
        module = os.path.splitext(os.path.basename(path))[0]
        groups += ["%s.%s" % (module, name) for name in test_classes(path)]
    print("\n".join(groups))


if __name__ == "__main__":
    main(sys.argv[1:])
