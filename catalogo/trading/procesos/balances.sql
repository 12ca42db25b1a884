SELECT exchange, activo, cantidad, valor_usd,
       TOTAL(valor_usd) OVER (PARTITION BY exchange) AS total_usd_exchange,
       actualizado AS actualizado_ms
FROM trading_balance
ORDER BY exchange, valor_usd DESC, activo;
