INSERT INTO minegocio_hojas (nombre, columnas, creada)
VALUES (trim(:nombre), :columnas, CAST(strftime('%s', 'now') AS INTEGER) * 1000)
RETURNING id, nombre, columnas;
