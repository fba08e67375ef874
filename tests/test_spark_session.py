def test_local_session_runs_a_job(spark):
    df = spark.createDataFrame([(1, "a"), (2, "b"), (3, "a")], ["n", "c"])
    counts = {r["c"]: r["count"] for r in df.groupBy("c").count().collect()}
    assert counts == {"a": 2, "b": 1}
