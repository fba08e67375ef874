"""End-to-end demo of the library on bundled data."""
from service.core.constraints.base_rule import DataConstraint
from service.core.constraints.constants import ConstraintKind, ConstraintName


def main():
    c = DataConstraint(ConstraintName.VALUE_SPREAD_RULE, ConstraintKind.SINGLE_COLUMN)
    c.columns = ["age"]
    print(c.get_violation_info("QZTDD9002E", ["age"]))


if __name__ == "__main__":
    main()
