-- Cambia solo lo que se pasa; la fecha de actualización siempre.
UPDATE nota
SET clave = COALESCE(trim(:clave), clave),
    valor = CASE
              WHEN :valor IS NULL THEN valor
              WHEN json_valid(:valor) THEN :valor
              ELSE json_quote(:valor)
            END,
    actualizada = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = :id
RETURNING id, clave, valor, actualizada AS actualizada_ms;
