"""End-to-end demo of the library on data generated deterministically.

Model and data drift (drift_demo), for a binary and a multiclass problem:
  1. data and a scikit-learn client model
  2. model drift: drift trainer, drift detection model with its quality check
  3. data drift: constraints learnt from the training data, the drift archive read back
  4. data drift: a drifted copy of the data checked against the constraints

Explanations (explanation_demo), for the same two problems: perturbations
recorded and scored by the client model as a caller would, uploaded, and the
first rows of the data explained with LIME through the explanation front.

Batch data drift on a local Spark session (batch_drift_demo):
  5. a constraint set learnt from the training data in Spark, its documents
  6. the constraints document read back, a drifted payload checked in two parts

Indirect bias (indirect_bias_demo), on the binary problem's data with two
protected attributes that are not model inputs ("meta-field" in the schema),
a text one and a numeric one with [lo, hi] groups:
  7. the run decision
  8. correlated attributes and group mapping stored in the configuration, the decision again
  9. label distributions of the majority and minority groups
  10. a configuration change detected, the stored results carried over
"""
import copy
import json
import logging
import os
import pickle
import sys
import tarfile
import tempfile
import time
import warnings

import numpy as np
import pandas as pd
from lime import lime_tabular
from sklearn.compose import ColumnTransformer
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from norvane_pelqa_utils.drift.batch.constraints.entity import DataConstraintSet as BatchConstraintSet
from norvane_pelqa_utils.drift.batch.constraints.manager import DataConstraintMgr as BatchConstraintMgr
from norvane_pelqa_utils.drift.shift_coach import DriftTrainer
from norvane_pelqa_utils.explainability.entity.constants import ExplanationType, InputDataType, ProblemType
from norvane_pelqa_utils.explainability.entity.explain_config import ExplainConfig, TrainingStats
from norvane_pelqa_utils.explainability.explainers.explainer import Explainer
from service.core.constraints.entity import DataConstraintSet
from service.core.constraints.manager import DataConstraintMgr
from service.runtime.indirect_bias.utils.banding_kit import MappingUtil
from service.runtime.indirect_bias.utils.linkage_kit import CoRelationsUtil
from service.runtime.indirect_bias.utils.proxy_skew_kit import IndirectBiasUtil

FEATURES = ["age", "income", "tenure", "city", "plan"]
CATEGORICAL = ["city", "plan"]
CITIES = ["north", "south", "east", "west"]
PLANS = ["basic", "plus", "premium"]
# Plan mix per city: premium is rare in the east, basic rare in the north.
PLAN_MIX = {"north": [0.02, 0.48, 0.50], "south": [0.5, 0.3, 0.2], "east": [0.6, 0.39, 0.01], "west": [0.3, 0.4, 0.3]}
INCOME_BY_CITY = {"north": 62000.0, "south": 48000.0, "east": 41000.0, "west": 55000.0}


def section(title):
    print()
    print("=" * 78)
    print(title)
    print("=" * 78, flush=True)


# ---------------------------------------------------------------- 1. data


def make_frame(rows, seed):
    """Customers with numeric and categorical features and a hidden score."""
    rng = np.random.RandomState(seed)
    city = rng.choice(CITIES, rows, p=[0.35, 0.3, 0.2, 0.15])
    plan = np.array([rng.choice(PLANS, p=PLAN_MIX[c]) for c in city])
    income = np.array([rng.normal(INCOME_BY_CITY[c], 6000.0) for c in city])
    frame = pd.DataFrame(
        {
            "age": rng.normal(42.0, 9.0, rows),
            "income": income,
            "tenure": rng.uniform(0.0, 12.0, rows),
            "city": city,
            "plan": plan,
        }
    )
    plan_effect = pd.Series(plan).map({"basic": -0.6, "plus": 0.1, "premium": 0.7}).to_numpy()
    hidden = (
        0.06 * (frame["age"] - 42.0)
        + (frame["income"] - 52000.0) / 9000.0
        + 0.15 * (frame["tenure"] - 6.0)
        + plan_effect
        + rng.normal(0.0, 1.0, rows)
    )
    return frame, hidden


def binary_problem(rows=3000, seed=7):
    frame, hidden = make_frame(rows, seed)
    frame["approved"] = np.where(hidden > 0.0, "yes", "no")
    return frame, "approved"


def multiclass_problem(rows=3000, seed=11):
    frame, hidden = make_frame(rows, seed)
    frame["risk"] = pd.cut(hidden, [-np.inf, -0.8, 0.8, np.inf], labels=["high", "medium", "low"]).astype(str)
    return frame, "risk"


def client_model(frame, label):
    """A real scikit-learn client model and its scoring function."""
    numeric = [f for f in FEATURES if f not in CATEGORICAL]
    encode = ColumnTransformer(
        [("categories", OneHotEncoder(handle_unknown="ignore"), CATEGORICAL), ("numbers", StandardScaler(), numeric)]
    )
    model = make_pipeline(encode, LogisticRegression(max_iter=1000))
    model.fit(frame[FEATURES], frame[label])

    def score(df):
        return model.predict_proba(df[FEATURES]), model.predict(df[FEATURES])

    return model, score


# ------------------------------------------------------------ 2. model drift


def train_drift_model(frame, label, problem_type, score, optimise, threshold):
    drift_input = {
        "problem_type": problem_type,
        "label_column": label,
        "feature_columns": list(FEATURES),
        "categorical_columns": list(CATEGORICAL),
    }
    trainer = DriftTrainer(frame, drift_input)
    started = time.time()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", UserWarning)
        trainer.generate_shift_gauge(score, optimise=optimise, ddm_quality_check_threshold=threshold)
    for w in caught:
        print("warning:", w.message)
    model = trainer.shift_gauge
    if model is not None:
        print(f"client model accuracy    : {model.base_client_accuracy:.4f}")
        print(f"predicted accuracy (DDM) : {model.base_predicted_accuracy:.4f}")
    else:
        properties = trainer.ddm_properties
        print(f"client model accuracy    : {properties['base_model_accuracy']:.4f}")
        print(f"predicted accuracy (DDM) : {properties['base_predicted_accuracy']:.4f}")
        print(f"gap above the threshold {threshold}: model dropped, model drift disabled")
    print(f"trained in {time.time() - started:.1f} s")
    return trainer


# ------------------------------------------------------------ 3. constraints and archive


def learn_and_archive(trainer, folder, name):
    started = time.time()
    trainer.learn_constraints(progress_bar=True)
    print(f"learnt {len(trainer.constraints)} constraints in {time.time() - started:.1f} s")
    trainer.create_archive(path_prefix=folder, file_name=name)
    path = os.path.join(folder, name)
    with tarfile.open(path, "r:gz") as archive:
        members = {m.name: archive.extractfile(m).read() for m in archive.getmembers()}
    print(f"archive {name}: {os.path.getsize(path)} bytes, members {list(members)}")
    model = pickle.loads(members["shift_gauge.pkl"]) if "shift_gauge.pkl" in members else None
    properties = json.loads(members["ddm_properties.json"])
    document = json.loads(members.get("data_drift_constraints.json", b"{}"))
    print("properties:", properties)
    if model is not None:
        print(f"archived model: {type(model).__name__}, client accuracy {model.base_client_accuracy:.4f}, "
              f"predicted accuracy {model.base_predicted_accuracy:.4f}")
    shown = {}
    for entry in document.get("constraints", []):
        shown.setdefault(entry["name"], entry)
    for entry in shown.values():
        text = json.dumps(entry["content"])
        print(f"  {entry['name']:<18} {entry['columns']}: {text[:110]}{'...' if len(text) > 110 else ''}")
    return document


# ------------------------------------------------------------ 4. drifted payload


def drifted_copy(frame, seed=3):
    """Older, richer customers, and premium plans sold in the east."""
    rng = np.random.RandomState(seed)
    payload = frame[FEATURES].copy()
    older = rng.rand(len(payload)) < 0.3
    payload.loc[older, "age"] += 60.0
    richer = (payload["city"] == "south") & (rng.rand(len(payload)) < 0.5)
    payload.loc[richer, "income"] *= 3.0
    east = payload["city"] == "east"
    payload.loc[east & (rng.rand(len(payload)) < 0.4), "plan"] = "premium"
    payload.insert(0, "scoring_id", [f"rec-{i}" for i in range(len(payload))])
    return payload


def check_payload(document, payload):
    constraints = DataConstraintSet.from_json(document)
    result, violations = DataConstraintMgr().check_violations(constraints, payload)
    print(f"{len(payload)} payload records, {int((result.drop(columns='scoring_id').sum(axis=1) > 0).sum())} "
          f"flagged by at least one constraint")
    for constraint in constraints:
        flagged = int(result[constraint.id].sum())
        print(f"  {constraint.name.value:<18} {str(constraint.columns):<22} flags {flagged:>5} records")
    for info in list(violations.values())[:3]:
        print(f"  {info['code']}: {info['message']}")


def drift_demo():
    """Model drift and data drift on a binary and a multiclass problem."""
    with tempfile.TemporaryDirectory() as folder:
        # The multiclass model is trained with fixed parameters and checked
        # against a strict threshold, to show a model failing the quality check.
        for problem_type, make, optimise, threshold in (("binary", binary_problem, True, 0.3),
                                                        ("multiclass", multiclass_problem, False, 0.1)):
            section(f"1. {problem_type} problem: data and client model")
            frame, label = make()
            _, score = client_model(frame, label)
            print(f"{len(frame)} rows, features {FEATURES}, label '{label}' with classes "
                  f"{sorted(frame[label].unique())}")

            section(f"2. {problem_type} problem: drift detection model"
                    f" ({'random search' if optimise else 'fixed parameters'}, quality threshold {threshold})")
            trainer = train_drift_model(frame, label, problem_type, score, optimise, threshold)

            section(f"3. {problem_type} problem: data constraints and drift archive")
            document = learn_and_archive(trainer, folder, f"{problem_type}_drift.tar.gz")

            section(f"4. {problem_type} problem: drifted payload checked against the constraints")
            check_payload(document, drifted_copy(frame))


# ------------------------------------------------------------ explanations


def explanation_config(frame, model):
    stats = TrainingStats.from_frame(frame, FEATURES, CATEGORICAL, class_labels=list(model.classes_))
    return ExplainConfig(
        problem_type=ProblemType.BINARY if len(model.classes_) == 2 else ProblemType.MULTICLASS,
        input_data_type=InputDataType.STRUCTURED,
        explanation_types=[ExplanationType.LIME],
        feature_columns=list(FEATURES),
        categorical_columns=list(CATEGORICAL),
        discretize_continuous=True,
        features_count=5,
        perturbations_count=1000,  # LIME's own sampling of the quartile bins dominates the time
        training_stats=stats,
    )


def decode(config, encoded):
    """LIME's rows (categories as codes) back into the client model's frame."""
    frame = pd.DataFrame(encoded, columns=config.feature_columns)
    for position, categories in config.training_stats.cat_cols_encoding_map.items():
        column = config.feature_columns[position]
        frame[column] = [categories[int(code)] for code in frame[column]]
    return frame


def score_perturbations(config, score):
    """The caller's side: one LIME run with the configuration's arguments records the perturbations; the client
    model scores them and the scores are uploaded."""
    stats = config.training_stats
    classes = len(stats.class_labels)
    recorded = []

    def record(rows):
        recorded.append(rows.copy())
        return np.full((len(rows), classes), 1.0 / classes)

    lime = lime_tabular.LimeTabularExplainer(
        np.zeros((1, len(config.feature_columns))),
        feature_names=config.feature_columns,
        categorical_features=stats.cat_col_indexes,
        mode="classification",
        random_state=10,
        training_data_stats=stats.get_lime_stats(),
        discretize_continuous=config.discretize_continuous,
        discretizer=config.discretizer,
        sample_around_instance=config.sample_around_instance,
    )
    lime.explain_instance(np.zeros(len(config.feature_columns)), record, num_features=config.features_count,
                          num_samples=config.perturbations_count)
    probabilities, predictions = score(decode(config, recorded[0]))
    return {"predictions": predictions.tolist(), "probabilities": probabilities.tolist()}


def show_record(index, record):
    if record["error"] is not None:
        print(f"  row {index}: {record['error']['code']} {record['error']['message']}")
        return
    own, others = record["predictions"]
    print(f"  row {index}: prediction {own['value']!r} (probability {own['probability']:.4f}), "
          f"others {others['value']!r} ({others['probability']:.4f})")
    for feature in own["explanation_features"]:
        print(f"      {feature['weight']:+.4f}  {feature['feature_name']}")


def explanation_demo():
    """LIME explanations of the first rows of the binary and the multiclass data."""
    for problem_type, make in (("binary", binary_problem), ("multiclass", multiclass_problem)):
        section(f"explanations: {problem_type} problem")
        started = time.time()
        frame, label = make()
        model, score = client_model(frame, label)
        config = explanation_config(frame, model)
        response = score_perturbations(config, score)
        print(f"{config.perturbations_count} perturbations recorded and scored by the client model")

        rows = frame[FEATURES].head(5).copy()
        probabilities, predictions = score(rows)
        rows["prediction"] = predictions
        rows["probability"] = probabilities.tolist()
        failing = rows.tail(1).copy()
        failing["probability"] = [None]  # explained alone, it fails into its own error record
        rows = pd.concat([rows, failing], ignore_index=True)

        [records] = Explainer(config).explain(rows, response)
        for index, record in enumerate(records):
            show_record(index, record)
        print(f"explained {len(records)} rows in {time.time() - started:.1f} s")


# ------------------------------------------------------------ 5, 6. batch data drift on Spark


def spark_session():
    """A local Spark session of two threads, without its web UI."""
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    # Spark binds to this address instead of looking up the host name, and so does not warn about it.
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    from pyspark.sql import SparkSession

    session = (
        SparkSession.builder.master("local[2]")
        .appName("norvane-demo")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.default.parallelism", "2")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.host", "127.0.0.1")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    return session


def progress(*args, status=None):
    """Progress callback of the learner: a status text by keyword, or a text by position."""
    print(f"  progress: {status if status is not None else args[0]}", flush=True)


class DriftCounter:
    """Sums the drift counts of the payload parts."""

    def __init__(self):
        self.parts = []
        self.totals = {"count": 0, "constraints": {}, "features": {}}

    def add(self, counts):
        drift = counts["data_drift"]
        self.parts.append(drift)
        self.totals["count"] += drift["count"]
        for group in ("constraints", "features"):
            for key, value in drift[group].items():
                self.totals[group][key] = self.totals[group].get(key, 0) + value


def print_counts(label, drift):
    print(f"{label}: {drift['count']} drifted records")
    print(f"  per constraint name: {drift['constraints']}")
    print(f"  per feature        : {drift['features']}")


def batch_drift_demo(folder):
    """Constraints learnt in Spark, written and read back, and a drifted payload checked in two parts."""
    section("5. batch data drift: constraint set learnt from the training data on Spark")
    frame, _ = binary_problem()
    spark = spark_session()
    try:
        training = spark.createDataFrame(frame[FEATURES])
        started = time.time()
        # More bins for age and income than the default share of their distinct values; tenure keeps
        # the default and is skipped.
        learnt = BatchConstraintMgr.learn_constraints(training, list(FEATURES), list(CATEGORICAL), progress,
                                                      max_ranges_modifier={"age": 0.05, "income": 0.05})
        print(f"learnt {len(learnt.constraints)} constraints in {time.time() - started:.1f} s")
    finally:
        spark.stop()
    for column in learnt.columns.values():
        reason = f" (skipped: {column.skip_learning_reason})" if column.skip_learning else ""
        print(f"  column {column.name:<8} {column.dtype.value}{reason}")
    per_name = {}
    for constraint in learnt.constraints.values():
        per_name.setdefault(constraint.name.value, []).append(constraint.columns)
    for name, columns in per_name.items():
        print(f"  {name:<16} {len(columns)}: {columns}")

    schema = BatchConstraintMgr.generate_schema("scoring_id", "scoring_timestamp", constraint_set=learnt)
    paths = {}
    for name, document in (("batch_constraints.json", learnt.to_json()),
                           ("drifted_transactions_schema.json", schema.to_json())):
        paths[name] = os.path.join(folder, name)
        with open(paths[name], "w") as out:
            json.dump(document, out)
        print(f"wrote {name}: {os.path.getsize(paths[name])} bytes")
    print(f"schema columns: {list(schema.to_json()['columns'])}")

    section("6. batch data drift: drifted payload checked in two parts")
    constraints = BatchConstraintSet()
    with open(paths["batch_constraints.json"]) as source:
        constraints.from_json(json.load(source))
    print(f"read back {len(constraints.constraints)} constraints, version {constraints.version}")
    payload = drifted_copy(frame)
    payload["scoring_timestamp"] = pd.Timestamp("2026-01-01") + pd.to_timedelta(np.arange(len(payload)), unit="s")
    half = len(payload) // 2
    # The second part keeps its row labels half..n-1, as chunks read one after another come.
    parts = [payload.iloc[:half], payload.iloc[half:]]
    counter = DriftCounter()
    for index, part in enumerate(parts, start=1):
        result = BatchConstraintMgr.check_violations(index, constraints, part, counter, "scoring_id",
                                                     "scoring_timestamp", list(FEATURES))
        print_counts(f"part {index}, rows labelled {part.index[0]}..{part.index[-1]}, "
                     f"result frame {result.shape[0]} x {result.shape[1]}", counter.parts[-1])
    print_counts(f"all {len(payload)} payload records", counter.totals)


# ------------------------------------------------------------ indirect bias

# Protected attributes: name -> (majority groups, minority groups).
PROTECTED = {"housing": (["owner"], ["renter"]), "years_resident": ([[10, 40]], [[0, 9]])}


def with_protected_attributes(frame, seed=21):
    """Adds two attributes the model does not take: housing follows income and plan, years at the address follow
    age and tenure."""
    rng = np.random.RandomState(seed)
    plan_score = frame["plan"].map({"basic": -1.0, "plus": 0.0, "premium": 1.0})
    owner = (frame["income"] - 52000.0) / 8000.0 + 1.2 * plan_score + rng.normal(0.0, 0.5, len(frame))
    years = 0.5 * (frame["age"] - 18.0) + 1.5 * frame["tenure"] + rng.normal(0.0, 2.0, len(frame))
    return frame.assign(housing=np.where(owner > 0, "owner", "renter"),
                        years_resident=np.clip(np.round(years), 0, None).astype("int64"))


def fairness_documents(label):
    config = {"parameters": {"features": [{"feature": name, "majority": copy.deepcopy(majority),
                                           "minority": copy.deepcopy(minority)}
                                          for name, (majority, minority) in PROTECTED.items()]}}
    roles = {**{f: "feature" for f in FEATURES}, **{p: "meta-field" for p in PROTECTED}, label: "prediction"}
    fields = [{"name": name, "metadata": {"modeling_role": role}} for name, role in roles.items()]
    subscription = {"entity": {"asset_properties": {"output_data_schema": {"fields": fields}}}}
    return config, subscription


def map_groups(frame, label, entry):
    """Correlated attributes of one protected attribute and its groups mapped onto them, stored in its entry."""
    name = entry["feature"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        correlated = CoRelationsUtil.find_co_related_attributes(frame[FEATURES + [name, label]], name, label)
    names = CoRelationsUtil.get_co_related_attributes_list(correlated)
    numeric = str(frame[name].dtype) in ("int64", "float64")
    mapping = (MappingUtil.get_indirect_majority_minority_for_numerical_attr if numeric
               else MappingUtil.get_indirect_majority_minority_for_categorical_attr)
    majority, minority = mapping(frame, name, names, entry["majority"], entry["minority"])
    entry.update(correlated_attributes=correlated, correlated_majority=majority, correlated_minority=minority)
    print(f"  {name:<15} correlated attributes {correlated}")
    for side in ("correlated_majority", "correlated_minority"):
        for group in entry[side]:
            for correlation in group["correlations"]:
                shares = ", ".join(f"{v['feature_value']}: {v['relative_weight']}" for v in correlation["values"])
                print(f"  {'':<15} {side[11:]} {group['feature_value']} -> {correlation['feature']} {{{shares}}}")


def print_distribution(frame, config, inputs, name, group, is_majority):
    distribution = IndirectBiasUtil.compute_correlated_attr_distribution(frame, config, inputs, name, group,
                                                                         is_majority)
    side = "majority" if is_majority else "minority"
    column = frame[name]
    group_rows = column.between(*group) if isinstance(group, list) else column == group
    for attribute, entries in distribution.items():
        rows = {}
        for e in entries:
            row = rows.setdefault(str(e["correlated_feature_value"]), {"share": e["total_rows_percent"]})
            row[e["label"]] = e["count"]
        for value, row in rows.items():
            counts = ", ".join(f"{k} {v}" for k, v in row.items() if k != "share")
            print(f"  {name} {side} {group}: {attribute} {value}: {row['share']:.0f}% of the group ({counts})")
        counted = sum(e["count"] for e in entries)  # the labels are "yes" and "no": every row has one
        with_value = frame.loc[group_rows, attribute].notna().sum()
        share = f" ({100 * counted / with_value:.0f}%)" if with_value else ""
        print(f"  {name} {side} {group}: {attribute}: {counted} of the group's {with_value} rows with a value{share}")


def indirect_bias_demo():
    """Indirect bias for two protected attributes that are not model inputs."""
    frame, label = binary_problem()
    frame = with_protected_attributes(frame)
    config, subscription = fairness_documents(label)

    section("7. indirect bias: protected attributes and the run decision")
    must_run = IndirectBiasUtil.process_indirect_bias(config, subscription)
    print(f"protected attributes {config['parameters']['protected_attributes']}; analysis must run: {must_run}")

    section("8. indirect bias: correlated attributes and group mapping, stored in the configuration")
    for entry in config["parameters"]["features"]:
        map_groups(frame, label, entry)
    print(f"analysis must run: {IndirectBiasUtil.process_indirect_bias(config, subscription)}")

    section("9. indirect bias: label distributions of the majority and minority groups")
    inputs = {"class_label": label, "favourable_class": ["yes"], "unfavourable_class": ["no"]}
    for name, (majority, minority) in PROTECTED.items():
        print_distribution(frame, config, inputs, name, majority[0], True)
        print_distribution(frame, config, inputs, name, minority[0], False)

    section("10. indirect bias: configuration changes")
    stored = config["parameters"]
    names = stored["protected_attributes"]
    same, _ = fairness_documents(label)
    modified = IndirectBiasUtil.is_protected_attr_config_modified(stored, same["parameters"], names)
    entry = IndirectBiasUtil.get_feature_details("housing", same["parameters"]["features"])
    carried = [key for key in entry if key not in ("feature", "majority", "minority")]
    print(f"same groups: modified {modified}; carried over into the new housing entry: {carried}")
    changed, _ = fairness_documents(label)
    changed["parameters"]["features"][1]["minority"] = [[0, 5]]
    modified = IndirectBiasUtil.is_protected_attr_config_modified(stored, changed["parameters"], names)
    filled = "correlated_majority" in changed["parameters"]["features"][0]
    print(f"years_resident minority now [[0, 5]]: modified {modified}; "
          f"the housing entry, handled before, was filled: {filled}")


def main():
    # the violation check logs each part's counts at warning level
    logging.basicConfig(stream=sys.stdout, level=logging.WARNING, format="log %(name)s:%(message)s")
    started = time.time()
    drift_demo()
    explanation_demo()
    with tempfile.TemporaryDirectory() as folder:
        batch_drift_demo(folder)
    indirect_bias_demo()
    print(f"\ndemo finished in {time.time() - started:.1f} s")


if __name__ == "__main__":
    sys.exit(main())
