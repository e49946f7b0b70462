"""Writes the market-data objects of the fixture data service's plans.

    <python with pyarrow 26.0.1> tests/support/market-data/generate.py

The objects are small real Parquet files with deterministic content (the
same bytes at every run with the same pyarrow): the trading calendar and the
daily equity bars of the free plan (the first half of 2024, in two objects
by quarter) and one day of minute bars, the paid plan's. The fixture research
package reads them through the local store, and its tests compare against
these files.
"""

import datetime
import math
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as parquet

HERE = Path(__file__).resolve().parent

# The exchanges' closing days of the first half of 2024 besides weekends.
HOLIDAYS = {
    datetime.date(2024, 1, 1),
    *[datetime.date(2024, 2, day) for day in range(9, 19)],
    datetime.date(2024, 4, 4), datetime.date(2024, 4, 5),
    *[datetime.date(2024, 5, day) for day in range(1, 6)],
    datetime.date(2024, 6, 10),
}

SYMBOLS = [f"{600000 + 3 * i:06d}.SH" for i in range(10)] + [f"{1 + 7 * i:06d}.SZ" for i in range(10)]


def trading_days(first: datetime.date, last: datetime.date) -> list:
    days, day = [], first
    while day <= last:
        if day.weekday() < 5 and day not in HOLIDAYS:
            days.append(day)
        day += datetime.timedelta(days=1)
    return days


def price(symbol_index: int, step: int) -> float:
    base = 5.0 + 3.5 * symbol_index
    return round(base * (1.0 + 0.04 * math.sin(step / 7.0 + symbol_index)), 2)


def daily_bars(days: list, offset: int) -> pa.Table:
    rows = {"date": [], "symbol": [], "open": [], "high": [], "low": [], "close": [], "volume": []}
    for step, day in enumerate(days, start=offset):
        for index, symbol in enumerate(SYMBOLS):
            open_, close = price(index, step), price(index, step + 1)
            rows["date"].append(day)
            rows["symbol"].append(symbol)
            rows["open"].append(open_)
            rows["close"].append(close)
            rows["high"].append(round(max(open_, close) * 1.01, 2))
            rows["low"].append(round(min(open_, close) * 0.99, 2))
            rows["volume"].append(100_000 + (step * 7919 + index * 104_729) % 900_000)
    return pa.table(rows, schema=pa.schema([
        ("date", pa.date32()), ("symbol", pa.string()), ("open", pa.float64()), ("high", pa.float64()),
        ("low", pa.float64()), ("close", pa.float64()), ("volume", pa.int64()),
    ]))


def minute_bars(day: datetime.date) -> pa.Table:
    start = datetime.datetime.combine(day, datetime.time(9, 30))
    times = [start + datetime.timedelta(minutes=m) for m in range(120)]
    times += [datetime.datetime.combine(day, datetime.time(13, 0)) + datetime.timedelta(minutes=m) for m in range(120)]
    rows = {"time": [], "symbol": [], "close": [], "volume": []}
    for index, symbol in enumerate(SYMBOLS[:14]):
        for step, moment in enumerate(times):
            rows["time"].append(moment)
            rows["symbol"].append(symbol)
            rows["close"].append(price(index, step))
            rows["volume"].append(1_000 + (step * 31 + index * 977) % 9_000)
    return pa.table(rows, schema=pa.schema([
        ("time", pa.timestamp("s")), ("symbol", pa.string()), ("close", pa.float64()), ("volume", pa.int64()),
    ]))


def write(table: pa.Table, name: str) -> None:
    parquet.write_table(table, HERE / name, compression="none", use_dictionary=False)


def main() -> None:
    first_quarter = trading_days(datetime.date(2024, 1, 1), datetime.date(2024, 3, 31))
    second_quarter = trading_days(datetime.date(2024, 4, 1), datetime.date(2024, 6, 30))
    calendar = first_quarter + second_quarter
    write(pa.table({"date": pa.array(calendar, pa.date32())}), "calendar.parquet")
    write(daily_bars(first_quarter, 0), "bars_1d_equity-1.parquet")
    write(daily_bars(second_quarter, len(first_quarter)), "bars_1d_equity-2.parquet")
    write(minute_bars(calendar[-1]), "bars_1m_equity.parquet")


if __name__ == "__main__":
    main()
